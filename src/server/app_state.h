// AppState: the one record that the server future, every route handler and the background tasks
// share, built once per process by the server start; and the two start-up steps that create the
// application event channel and the record and publish them in the process-wide slots.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/http_client.h"
#include "server/app_event_channel.h"
#include "server/auth/auth_state.h"
#include "server/companion_state.h"
#include "server/daemon_state.h"
#include "server/desktop_state.h"
#include "server/guarded.h"
#include "server/presence.h"

namespace sivo::db {
class Database;
}
namespace sivo::providers {
class ProviderRuntime;
}
namespace sivo::http {
class BlockingPool;
}

namespace sivo::server {

// The values the start-up preparation computes for the record; the defaults are the start values
// used while a preparation step does not exist yet.
struct AppStateInit {
  std::string device_id;
  std::string device_name;
  std::string jwt_secret;  // the token-signing secret (a key file of the data folder); empty: no token verifies
  std::string local_key;   // the owner's local key (a key file of the data folder); empty: nobody proves it
  std::shared_ptr<db::Database> database;
  DesktopStateHandle desktop_state;          // none on a headless node
  std::optional<AppEventSender> app_events;  // from create_app_event_channel; a new channel when absent
  std::vector<std::filesystem::path> workspace_roots;
  std::optional<std::string> public_endpoint;
  uint16_t main_lane_port = 0;
  uint16_t operator_lane_port = 0;
  uint16_t port = 0;
  bool proactive_enabled = true;
  DaemonState daemon_state;
  std::map<uint64_t, nlohmann::json> swarm_jobs;  // job id -> swarm job, until the swarm record exists
  uint64_t next_swarm_job_id = 1;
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
  Guarded<DaemonState> daemon_state;
  Guarded<CompanionState> companion;

  std::vector<std::filesystem::path> workspace_roots;
  std::optional<std::string> public_endpoint;
  Guarded<PhonePresenceState> presence;
  uint16_t main_lane_port = 0;
  uint16_t operator_lane_port = 0;
  uint16_t port = 0;  // the bound port of the local server
  std::atomic<bool> operator_job_worker_started{false};
  std::atomic<bool> proactive_enabled{true};
  // The one outbound HTTP client (provider calls, model listings); its loop starts with the first request.
  std::shared_ptr<HttpClient> http_client = std::make_shared<HttpClient>();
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
  // Unix seconds when a chat session last offered idle suggestions (0: never); the suggestions
  // are offered at most once per gap in the whole process.
  std::atomic<int64_t> last_idle_suggestion_unix{0};
};

// Start-up step 1: creates the application event channel and publishes its sender, the server
// start time (only when none is set yet) and the main lane port in the process-wide slots.
AppEventSender create_app_event_channel(uint16_t main_lane_port, int64_t now_unix_ms);

// Start-up step 2: builds the record and publishes it in the application state slot.
std::shared_ptr<AppState> build_app_state(AppStateInit init);

}  // namespace sivo::server
