// AppState: the one record that the server future, every route handler and the background tasks
// share, built by each server start; it owns every value of the node that outlives a request, so
// two nodes in one process share nothing.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "context/cascade_compress.h"
#include "context/context_caches.h"
#include "core/env_overrides.h"
#include "core/http_client.h"
#include "core/keyed_locks.h"
#include "core/request_context.h"
#include "db/stores/resume_candidates.h"
#include "server/activity_clocks.h"
#include "server/app_event_channel.h"
#include "server/auth/audit_log.h"
#include "server/auth/auth_state.h"
#include "server/companion_state.h"
#include "server/daemon_state.h"
#include "server/desktop_state.h"
#include "server/guarded.h"
#include "server/model_download_slot.h"
#include "server/notification_queue.h"
#include "server/presence.h"
#include "server/startup_utils.h"
#include "server/web_search_state.h"
#include "server/world_sense_sample.h"

namespace sivo::db {
class Database;
}
namespace sivo::providers {
class ProviderRuntime;
}
namespace sivo::http {
class BlockingPool;
}
namespace sivo::chat {
class ChatState;
}
namespace sivo::media {
struct MediaState;
}
namespace sivo::media::music {
class MusicRunRegistry;
}
namespace sivo::swarm {
class LivePreviewBackends;
}

namespace sivo::operator_ {
struct OperatorState;
struct OperatorServices;
struct OperatorRuns;
struct OperatorJobs;
}  // namespace sivo::operator_

namespace sivo::lanes {
struct LaneRuntimeState;
}
namespace sivo::desktop {
class DesktopControl;
}
namespace sivo::browser {
class BrowserSession;
}
namespace sivo::adaptive_locator {
class LocatorStore;
}
namespace sivo::mesh {
class MeshPeerList;
class MeshSyncState;
class PairingTries;
class TunnelState;
}  // namespace sivo::mesh

namespace sivo::server {

class TaskRunner;
class SwarmJobSaver;
struct BackgroundTask;

// The values the start-up preparation computes for the record; the defaults are the start values
// of a node whose preparation leaves a value unset.
struct AppStateInit {
  std::string device_id;
  std::string device_name;
  std::string
      jwt_secret;  // the token-signing secret (a key file of the data folder); empty: no token verifies
  std::string local_key;  // the owner's local key (a key file of the data folder); empty: nobody proves it
  std::shared_ptr<db::Database> database;
  // The HTTP client for model providers, built with their settings; none: one with default settings.
  std::shared_ptr<HttpClient> http_client;
  DesktopStateHandle desktop_state;          // none on a headless node
  std::optional<AppEventSender> app_events;  // a new channel when absent
  std::vector<std::filesystem::path> workspace_roots;
  std::vector<std::filesystem::path> undo_roots;  // the owner's folders undo may restore into
  std::optional<std::string> public_endpoint;
  // Variables the node sets while it runs (the discovery address); a fresh set when absent.
  std::shared_ptr<EnvOverrides> env_overrides;
  uint16_t port = 0;
  uint16_t canonical_port = 0;  // the port the caller asked for (never a fallback port)
  int64_t start_time_ms = 0;    // Unix milliseconds of the server start; 0: not known
  // Shared with the lane supervisor, with the node's lane ports; a fresh one without ports when absent.
  std::shared_ptr<lanes::LaneRuntimeState> lanes;
  // The node's mesh peer list; when absent, the list beside the database file (in memory for a
  // database in memory) with LAN discovery as the owner's domain settings say.
  std::shared_ptr<mesh::MeshPeerList> mesh_peers;
  // The node's quick tunnel; when absent, one with the programs and wait of the process's
  // environment.
  std::shared_ptr<mesh::TunnelState> tunnel;
  bool proactive_enabled = true;
  DaemonState daemon_state;
  std::map<uint64_t, nlohmann::json> swarm_jobs;  // job id -> swarm job, until the swarm record exists
  uint64_t next_swarm_job_id = 1;
  std::shared_ptr<SwarmJobSaver> swarm_job_saver;  // none: the job table is not saved
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

// Immutable after it is built except for the guarded members and the flags. Route families add
// their own members (further maps, lists, caches) here as they arrive.
struct AppState {
  explicit AppState(AppStateInit init);
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  std::string device_id;
  std::string device_name;
  std::string jwt_secret;
  std::string local_key;
  auth::AuthState auth;  // rate limit, sign-in limiter and the clock they read
  std::chrono::steady_clock::time_point started;
  std::shared_ptr<db::Database> database;
  DesktopStateHandle desktop_state;
  AppEventSender app_events;

  Guarded<std::map<uint64_t, nlohmann::json>> swarm_jobs;
  Guarded<uint64_t> next_swarm_job_id;
  // Writes the job table to the swarm job file (none: not saved, as in tests of a bare server).
  const std::shared_ptr<SwarmJobSaver> swarm_job_saver;
  Guarded<DaemonState> daemon_state;
  Guarded<CompanionState> companion;
  // The interrupted operator runs the start chose to queue again, handed from the start-up
  // continuity to the restart-resume task, which takes them once the node serves.
  Guarded<std::vector<db::ResumeCandidate>> resume_candidates;

  std::vector<std::filesystem::path> workspace_roots;
  // The node's own folders the owner's undo may restore into (other accounts reach only the
  // folders of their live runs).
  std::vector<std::filesystem::path> undo_roots;
  std::optional<std::string> public_endpoint;
  // The variables the node sets while it runs, read through `LayeredEnv` (the discovery address
  // pinned at start and changed by the discovery set-up).
  const std::shared_ptr<EnvOverrides> env_overrides;
  Guarded<PhonePresenceState> presence;
  uint16_t port = 0;  // the bound port of the local server
  // The port the caller asked for (never a fallback port); the device registration reports it.
  uint16_t canonical_port = 0;
  // Unix milliseconds of the server start (0: not known); the health and model routes report
  // times since it.
  int64_t start_time_ms = 0;
  // The node's lanes (their ports included) as its lane supervisor records them.
  const std::shared_ptr<lanes::LaneRuntimeState> lanes;
  // The one mesh peer list of the node, with its LAN discovery switch: pairing, the discovery
  // service and LAN announces add peers here; the mesh routes and the chat's device routing read it.
  const std::shared_ptr<mesh::MeshPeerList> mesh_peers;
  // The paired peers' sync while the node runs: failed and refused peers, running pulls.
  const std::shared_ptr<mesh::MeshSyncState> mesh_sync;
  // Wrong pairing codes per client while the node runs, and the wait each client's answers owe.
  const std::shared_ptr<mesh::PairingTries> pairing_tries;
  // The node's one quick tunnel (its child and public URL), started by the owner's tunnel routes
  // and the public-endpoint search, and the loopback port of its origin: a listener of its own,
  // bound at start, where nothing counts as this device's own request (0: none).
  const std::shared_ptr<mesh::TunnelState> tunnel;
  std::atomic<uint16_t> tunnel_origin_port{0};
  // The node id its HTTPS port shows (the node key's public half; what a pairing hands a peer to
  // pin), set before the server serves; empty when the port speaks plain HTTP only.
  std::string node_id;
  // How many receivers of app_events belong to the server itself rather than to a connected
  // client. The conversation mirror sets it back to 0 when its receiver finds the channel closed.
  std::atomic<uint64_t> app_event_internal_receivers{0};
  std::atomic<bool> operator_job_worker_started{false};
  std::atomic<bool> proactive_enabled{true};
  // Held while a self-extension tick runs: one job at a time per node.
  std::mutex self_extension_tick;
  // Held while a self-fix operator runs: a nested or concurrent one is refused at once.
  std::mutex self_fix_operator;
  // The one outbound HTTP client (provider calls, model listings), built at start with the model
  // providers' settings (their connect and read time-outs apply to requests that set none).
  std::shared_ptr<HttpClient> http_client;
  // Loopback ports of the local services this node calls; tests point them at stand-ins.
  struct ServicePorts {
    uint16_t discovery_finder = 8500;
    // The Ollama servers background model calls and the swarm's model calls try, in this order
    // (`SIVO_OLLAMA_SERVICE_PORTS`).
    std::vector<uint16_t> ollama{11434, 11435, 11436, 11437};
  } service_ports;
  // The operator's values (its model call activity), created on first use by
  // operator_::operator_state().
  Guarded<std::shared_ptr<operator_::OperatorState>> operator_state;
  // The running backends of full-stack previews, created on first use; they stop with the state.
  Guarded<std::shared_ptr<swarm::LivePreviewBackends>> preview_backends;
  // The node's hold on the desktop (its display, click space, last activated window), created on
  // first use by desktop::node_desktop(), and the one long-lived browser helper of the node
  // (browser::node_browser_session()).
  Guarded<std::shared_ptr<desktop::DesktopControl>> desktop;
  Guarded<std::shared_ptr<browser::BrowserSession>> browser_session;
  // The adaptive locator store (adaptive_locator::node_locator_store()), loaded on first use.
  Guarded<std::shared_ptr<adaptive_locator::LocatorStore>> locator_store;
  // The operator's entries and the services it reaches (operator_::operator_services(), filled
  // at the node's root), and the records of its running runs (operator_::operator_runs()).
  Guarded<std::shared_ptr<operator_::OperatorServices>> operator_services;
  Guarded<std::shared_ptr<operator_::OperatorRuns>> operator_runs;
  // The operator's jobs: the pump flag, the live operator record and the named sessions
  // (operator_::operator_jobs()).
  Guarded<std::shared_ptr<operator_::OperatorJobs>> operator_jobs;
  // The provider layer's process-wide values (outbound permits, cool-downs), created on first use
  // by providers::provider_runtime(); a test may install its own before the first call.
  Guarded<std::shared_ptr<providers::ProviderRuntime>> provider_runtime;
  // The runtime's pool for blocking work of handlers (lane probes), set before serving starts;
  // none where a state is served without a runtime.
  std::atomic<http::BlockingPool*> blocking_pool{nullptr};
  // Per lane port, when its loaded model was last asked and the answer (none included): listings
  // and health reports ask a lane at most every 30 s.
  Guarded<std::map<uint16_t, std::pair<std::chrono::steady_clock::time_point, std::optional<std::string>>>>
      loaded_model_cache;
  // The context window of the last completed chat turn, 0 until one completes; the chat turn
  // paths write it.
  std::atomic<uint32_t> last_turn_context_window{0};
  // When a person last started operator work or a workflow, and the page's latest report of them.
  ActivityClocks activity;
  // Unix seconds when a chat session last offered idle suggestions (0: never); the suggestions
  // are offered at most once per gap in the whole process.
  std::atomic<int64_t> last_idle_suggestion_unix{0};
  // The chat feature's values (lane slot records, decision lane flag, the chat caches), created
  // on first use by chat::chat_state().
  Guarded<std::shared_ptr<chat::ChatState>> chat;
  // The media feature's values (the media runtime child, the swap mutex, the native slot, the
  // live render count), created on first use by media::media_state().
  Guarded<std::shared_ptr<media::MediaState>> media;
  // The music-video production runs, one chain per job (media::music::music_run_registry()).
  Guarded<std::shared_ptr<media::music::MusicRunRegistry>> music_runs;
  // The cascade compression's emergency streak of this node's operator lane requests.
  context::CascadeState cascade_compression;
  // The context caches of this node (measured prompt blocks, handoff section filing).
  context::ContextCaches context_caches;
  // The web search engines' addresses and the searches' shared health (cache, pauses, spacing).
  WebSearchState web_search;
  // The preamble warm's results: warm after a restore or a successful prefill; finished whenever
  // the warm has ended, whatever the outcome. The health report reads both.
  std::atomic<bool> preamble_warm{false};
  std::atomic<bool> preamble_warm_finished{false};
  // The in-app notification counter; proactive messages take their sequence numbers from it.
  std::atomic<uint64_t> notification_seq{0};
  // The in-app notices of every account, oldest first (server/notification_queue.h).
  Guarded<std::deque<Notification>> notifications;
  // Held while an account's integration settings are read, merged and written back, so two
  // overlapping updates never lose each other's keys.
  std::mutex integration_settings_writes;
  // Held while an account's agent to-do list is read, changed and written back by the routes.
  std::mutex agent_todo_writes;
  // The route actions this node recorded (undo, snapshots, the bypass switch), which the safety
  // route shows when the audit table cannot be read.
  auth::KeptRouteAuditEntries route_audit;
  // One lock per (account, long-horizon project id) while the project's row is read, changed and
  // stored; a project's entry goes once nobody holds or waits for it.
  KeyedLocks<std::pair<int64_t, std::string>, std::recursive_mutex> project_locks;
  // The last computed service status answer and the unit's journal lines read last, each with the
  // instant it was kept (the service routes serve them again for a few seconds).
  Guarded<std::pair<std::chrono::steady_clock::time_point, std::string>> service_status_cache;
  Guarded<std::pair<std::chrono::steady_clock::time_point, std::vector<std::string>>> service_log_cache;
  // The failures the user met lately; the daemon offers help when they repeat.
  Guarded<SelfErrorStreak> self_errors;
  // Desktop notices being shown now (notify-send runs); more are not started past a few.
  // Shared with the runs, which may end after the state.
  const std::shared_ptr<std::atomic<uint32_t>> desktop_notices_running =
      std::make_shared<std::atomic<uint32_t>>(0);
  // Proactive messages delivered lately, oldest first: (Unix ms, the event's JSON text).
  Guarded<std::deque<std::pair<int64_t, std::string>>> recent_proactive_events;
  // The one-line summary of the latest WorldSense snapshot; none until the first one.
  Guarded<std::optional<std::string>> world_sense_summary;
  // The latest WorldSense sample; none until the first tick. Notices that only offer help are held
  // back while it shows the person away (session locked, microphone live).
  Guarded<std::optional<WorldSenseSample>> world_sense_sample;
  // Set once the node is stopping: every wait a request or turn makes (a lane coming back, its
  // turn on an engine) ends on it, so the stop is not held up by a wait nobody is answered from.
  const std::shared_ptr<CancelToken> stopping = std::make_shared<CancelToken>();
  // The node's background tasks: the serve future starts them, the shutdown cancels and joins them.
  const std::shared_ptr<TaskRunner> tasks;
  // The listening sockets while the server serves them; the shutdown stops accepting on them first.
  Guarded<std::vector<int>> listening_fds;
  // The active model download and the targets its jobs write.
  const std::shared_ptr<ModelDownloadSlot> model_downloads = std::make_shared<ModelDownloadSlot>();
  // Starts a task on the node's runner from a handler (a download); set when serving starts. False
  // when it did not start (not serving, a name in use, the node shutting down).
  Guarded<std::function<bool(BackgroundTask)>> start_task;
};

// Builds the record the server start serves.
std::shared_ptr<AppState> build_app_state(AppStateInit init);

}  // namespace sivo::server
