#include "app/node_start.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "api/mesh_tasks.h"
#include "api/route_families.h"
#include "app/data_dir.h"
#include "app/device_identity.h"
#include "app/first_chat_model.h"
#include "app/operator_wiring.h"
#include "app/panic_log.h"
#include "app/source_root.h"
#include "background/background_tasks.h"
#include "background/prethink_warmup.h"
#include "chat/state/chat_state.h"
#include "chat/state/chat_turn_state.h"
#include "chat/turn/continuous_work.h"
#include "core/env_table.h"
#include "core/log.h"
#include "core/stop_answer.h"
#include "core/text.h"
#include "db/database.h"
#include "lanes/engine_ownership.h"
#include "lanes/lane_runtime_state.h"
#include "lanes/lane_supervisor.h"
#include "lanes/model_files.h"
#include "lanes/watchdog_windows.h"
#include "media/image/media_state.h"
#include "media/music/run/run_registry.h"
#include "mesh/node_tls.h"
#include "mesh/peer_client.h"
#include "operator/door/run.h"
#include "providers/call_switches.h"
#include "server/app_state.h"
#include "server/auth/key_files.h"
#include "server/database_status.h"
#include "server/swarm_job_file.h"
#include "server/task_runner.h"

namespace sivo::app {
namespace {

std::unexpected<NodeStartError> start_failed(NodeStartStep step, std::string message) {
  return std::unexpected(NodeStartError{step, std::move(message)});
}

// The watchdogs' readings of this node: the operator's model calls in flight as local generations,
// and demand from operator calls, chat turns in flight and the last model request (an operator call
// or a chat turn) under a minute ago (the demand window's setting). A state that is gone reads as
// quiet.
lanes::WatchdogReadings lane_watchdog_readings(const std::shared_ptr<server::AppState>& state,
                                               const Env& env) {
  std::weak_ptr<server::AppState> weak = state;
  const auto window_ms = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(lanes::watchdog_windows(env).demand_window)
          .count());
  lanes::WatchdogReadings readings;
  readings.local_generations_in_flight = [weak]() -> uint64_t {
    auto s = weak.lock();
    return s ? operator_::operator_state(*s).activity.calls_in_flight.load() : 0;
  };
  readings.chat_demand_recent = [weak, window_ms]() -> bool {
    auto s = weak.lock();
    if (!s) return false;
    const auto& activity = operator_::operator_state(*s).activity;
    const auto& turns = chat::chat_state(*s).turns->inflight;
    const auto now_ms = static_cast<uint64_t>(unix_millis(s->auth.clock->system_now()));
    return lanes::demand_recent(activity.calls_active.load(), turns.inflight_count() > 0,
                                std::max(activity.last_activity_ms.load(), turns.frontdesk_last_ms()), now_ms,
                                window_ms);
  };
  // Live render leases: the watchdogs leave an operator lane evicted for a render alone.
  readings.media_renders_in_progress = [weak]() -> uint64_t {
    auto s = weak.lock();
    if (!s) return 0;
    const int64_t renders = media::media_state(*s).renders->load();
    return renders > 0 ? static_cast<uint64_t>(renders) : 0;
  };
  // The stale-request check of chat turns reads both stamps.
  readings.note_watchdog_tick = [weak](uint64_t unix_ms) {
    if (auto s = weak.lock()) chat::chat_state(*s).turns->activity.watchdog_tick_ms.store(unix_ms);
  };
  readings.note_lane_loading = [weak](uint64_t unix_ms) {
    if (auto s = weak.lock()) chat::chat_state(*s).turns->activity.lane_loading_ms.store(unix_ms);
  };
  return readings;
}

// The database file, or (when allowed) the in-memory fallback with its two warnings and the
// record the health report reads.
Result<std::shared_ptr<db::Database>> open_node_database(const std::filesystem::path& folder,
                                                         bool in_memory_fallback) {
  const auto path = (folder / "sivora.db").string();
  auto database = db::Database::open(path);
  if (database) {
    if (in_memory_fallback) log::out("[Sivo] Database opened at " + text::quoted_escaped(path));
    return *database;
  }
  if (!in_memory_fallback) return fail(database.error().message);
  const std::string why = database.error().message;
  log::err("[Sivo] WARNING: Database failed to open (" + why + "), using in-memory fallback");
  log::out("[Sivo] WARNING: Database failed to open (" + why +
           "), using in-memory fallback - NOTHING TYPED IN THIS SESSION IS BEING SAVED");
  server::set_database_ephemeral_state({.reason = why, .path = path});
  auto memory = db::Database::open(":memory:");
  if (!memory) return fail("Cannot create even in-memory database: " + memory.error().message);
  return *memory;
}

}  // namespace

std::expected<std::unique_ptr<RunningNode>, NodeStartError> start_node(const Env& env,
                                                                       const std::filesystem::path& folder,
                                                                       NodeStartOptions options) {
  auto node = std::make_unique<RunningNode>();
  node->data_dir = folder;
  if (auto created = create_data_dir(folder); !created)
    return start_failed(NodeStartStep::kDataFolder, created.error().message);
  if (options.before_lock) {
    if (auto ready = options.before_lock(folder); !ready)
      return start_failed(NodeStartStep::kInstanceLock, ready.error().message);
  }

  auto lock = acquire_instance_lock(folder);
  if (!lock) return start_failed(NodeStartStep::kInstanceLock, lock.error().message);
  node->lock.emplace(std::move(*lock));

  auto database = open_node_database(folder, options.in_memory_database_fallback);
  if (!database) return start_failed(NodeStartStep::kDatabase, database.error().message);
  node->database = *database;

  node->device_id = load_or_create_device_id(folder);
  node->database->set_device_id(node->device_id);
  node->device_name = resolve_device_name(env, folder);
  node->owner_id =
      register_device_at_start(*node->database, node->device_id, node->device_name, options.headless);

  auto keys = server::auth::load_or_create_auth_keys(folder);
  if (!keys) return start_failed(NodeStartStep::kSecrets, keys.error().message);
  node->local_key = keys->local_key;

  const auto source_root = resolve_source_root(env);
  const auto ui_folder = resolve_ui_dir(env, source_root);
  const uint16_t preferred_port = lanes::read_server_port(env, "SIVO_SERVER_PORT", lanes::kDefaultServerPort);
  // The lane records the supervisor writes and the routes read: one per node, with the lane ports
  // read once from the node's environment.
  // A lane port where anything but this node's own engine or one the owner named already listens
  // (another node's engine, another user's server, one started by hand without a key) stays that
  // listener's: the node's lane takes a free port instead, and neither uses nor ends it.
  std::error_code folder_ec;
  const lanes::EngineOwner lane_owner{
      .engine = lanes::llama_server_binary(lanes::FolderContext::from_process(folder, env), env),
      .data_dir = std::filesystem::absolute(folder, folder_ec),
      .operator_lane_external = env::on(env, "SIVO_OPERATOR_LANE_EXTERNAL"),
      .owner_named_ports = lanes::owner_named_engine_ports(env)};
  auto lane_runtime = std::make_shared<lanes::LaneRuntimeState>(lanes::init_lane_ports(env));
  lane_runtime->ports =
      lanes::move_lane_ports_off_foreign_engines(lane_runtime->ports, lane_owner, &lane_runtime->api_keys);
  node->main_lane_port = lane_runtime->ports.main;
  node->operator_lane_port = lane_runtime->ports.operator_lane;

  // The local model lanes: the node's lane records hold its supervisor (the routes and the chat read
  // it there) and the main lane's watchdog restarts a lane that goes down.
  lanes::LaneConfig lane_config;
  lane_config.data_dir = folder;
  lane_config.database = node->database;
  lane_config.env = &env;
  lane_config.main_port = node->main_lane_port;
  lane_config.runtime = lane_runtime;
  node->lanes = std::make_shared<lanes::LaneSupervisor>(std::move(lane_config));
  node->lanes->runtime().supervisor.set(node->lanes);
  // An engine that a killed earlier run left on a lane port would answer /health but refuse every
  // call (its key died with that run): it goes before the server takes its first request.
  if (!options.start_runtimes)
    node->lanes->reclaim_stale_engines_at_start(
        {node->main_lane_port, node->operator_lane_port, lane_runtime->ports.decision});

  server::ServerStartArgs args;
  args.database = node->database;
  args.ui_folder = ui_folder;
  args.preferred_port = preferred_port;
  args.device_id = node->device_id;
  args.device_name = node->device_name;
  args.desktop_state = std::move(options.desktop_state);
  args.lanes = node->lanes->config().runtime;
  args.register_routes = api::route_families_registrar(
      {.ui_folder = ui_folder, .app_source_folder = resolve_app_source_folder(source_root)});
  args.panic_reporter = report_task_panic;
  args.background_tasks = background::node_background_tasks(env);
  args.background_tasks.push_back(api::same_account_pairing_task());
  args.background_tasks.push_back(api::resume_followed_handoffs_task());
  args.background_tasks.push_back(chat::continuous_mandates_resume_task());
  args.warm_before_serving = background::warm_prethink_lane_before_serving;
  args.env = &env;
  args.jwt_secret = keys->jwt_secret;
  args.local_key = keys->local_key;
  args.data_dir = node->data_dir;
  args.provider_client_settings = providers::provider_http_client_config(env);
  // The port answers a TLS hello with a certificate of the node key, so peers reach it over HTTPS
  // pinned to that key; without it the port stays plain HTTP (and pairings stay unpinned).
  if (auto tls = mesh::start_node_tls(folder, node->device_name); tls) {
    args.tls = std::move(tls->context);
    args.node_id = std::move(tls->node_id);
  } else {
    log::err("[Sivo] HTTPS for peers unavailable: " + tls.error().message);
  }
  {
    std::error_code ec;
    args.executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  }
  auto started = server::bind_server_listener(std::move(args));
  if (!started) {
    if (!options.keep_going_without_server)
      return start_failed(NodeStartStep::kServer, started.error().message);
    // The window stays usable for what needs no server; the port reads 0 and nothing is published.
    log::err("[Sivo] HTTP server failed to start: " + started.error().message);
    if (options.start_runtimes) options.start_runtimes(*node);
    return node;
  }
  node->server = std::move(*started);
  // The operator's services table: the run's entries with this node's model call, tools, decision
  // lane, model choice and data folder.
  install_node_operator_services(*node->server.state, node->data_dir);
  // Tokens of pinned pairings go only to their peer's key, from the first call on.
  if (node->server.state->http_client)
    mesh::pin_paired_peer_tokens(*node->server.state->http_client, *node->database);

  // The watchdogs read the node's chat and operator activity; they start once the server is up.
  node->lanes->set_watchdog_readings(lane_watchdog_readings(node->server.state, env));
  // A node with no chat model yet takes one, so that its first chat is answered.
  adopt_first_chat_model(*node->lanes, node->server.state, env);
  if (options.start_runtimes) {
    options.start_runtimes(*node);
    return node;
  }
  node->lanes->start_main_lane_watchdog();
  node->lanes->start_operator_lane();
  node->lanes->start_operator_lane_watchdog();
  return node;
}

void RunningNode::stop() {
  if (!server.state) {
    if (lanes) lanes->shutdown();
    return;
  }
  server.state->stopping->cancel();
  // The operator's runs stop at once: a shell step, a browser or a provider call of theirs would
  // otherwise hold the blocking pool, and with it the stop, until its own limit.
  if (const size_t cancelled = operator_::cancel_operator_work_for_stop(*server.state); cancelled > 0)
    log::out(fmt::format("[Sivo] stopping: cancelled {} operator run(s)", cancelled));
  // Music-video runs and their scheduled successors end too: their children are killed and their
  // jobs are left to be found interrupted by the next start.
  if (const size_t left = media::music::cancel_music_runs_for_stop(*server.state, std::chrono::seconds(5)); left > 0)
    log::err(fmt::format("[MusicVideo] stopping: {} production run(s) did not end in time", left));
  server::stop_accepting(*server.state);
  // The event bus closes first: the tasks and sessions that wait on it end with it.
  server.state->app_events.close();
  const std::chrono::milliseconds bound = server::task_join_bound(*server.state);
  for (const std::string& name : server.state->tasks->cancel_and_join(bound))
    log::err(fmt::format("[Sivo] background task {} did not end within {} ms; stopping without it", name,
                         bound.count()));
  log::out("[Sivo] stopping the local model lanes");
  lanes->shutdown();
  media::stop_media_runtime(*server.state);
  // A chat turn whose engine the stop just ended, or a request whose command or browser it ended,
  // still tells its client that the node is stopping before the server closes the connections:
  // the stop waits, within its bound, for those turns and answers to end.
  const auto& turns = chat::chat_state(*server.state).turns->inflight;
  Clock& clock = *server.state->auth.clock;
  const auto drain_until = clock.steady_now() + env::milliseconds(*server.state->auth.env, "SIVO_STOP_TURN_DRAIN_MS");
  while ((turns.inflight_count() > 0 || stop_answers_pending() > 0) && clock.steady_now() < drain_until)
    clock.sleep_for(std::chrono::milliseconds(20));
  server.stop();
  // The job table is written by a thread of its own; a job opened or changed just before the stop
  // (a run cancelled above, a hand-off answered a moment ago) would otherwise be lost with it.
  if (server.state->swarm_job_saver) server.state->swarm_job_saver->flush();
  if (auto checkpoint = database->checkpoint_wal_truncate(); !checkpoint)
    log::err("[DB] " + checkpoint.error().message);
}

}  // namespace sivo::app
