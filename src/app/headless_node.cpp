#include "app/headless_node.h"

#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>

#include <cstdlib>
#include <string>

#include "api/route_families.h"
#include "app/data_dir.h"
#include "app/device_identity.h"
#include "app/instance_lock.h"
#include "app/panic_log.h"
#include "app/source_root.h"
#include "background/background_tasks.h"
#include "chat/state/chat_state.h"
#include "chat/state/chat_turn_state.h"
#include "core/log.h"
#include "db/database.h"
#include "lanes/lane_runtime_state.h"
#include "lanes/lane_supervisor.h"
#include "operator/operator_state.h"
#include "server/app_state.h"
#include "server/auth/key_files.h"
#include "server/server_start.h"
#include "server/task_runner.h"

namespace sivo::app {
namespace {

int fail_start(const std::string& why) {
  log::err("[Sivo] headless server failed: " + why);
  return 1;
}

// Blocks the stop signals in this thread, before any other thread exists, so that every thread
// inherits the mask and only the main thread's sigwait receives them. (Children get a clean mask
// at spawn.)
sigset_t block_stop_signals() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  return stop;
}

// The watchdogs' readings of this node: the operator's model calls in flight as local generations,
// and demand from operator calls, chat turns in flight and the last model request (an operator call
// or a chat turn) under a minute ago. A state that is gone reads as quiet.
lanes::WatchdogReadings lane_watchdog_readings(const std::shared_ptr<server::AppState>& state) {
  std::weak_ptr<server::AppState> weak = state;
  lanes::WatchdogReadings readings;
  readings.local_generations_in_flight = [weak]() -> uint64_t {
    auto s = weak.lock();
    return s ? operator_::operator_state(*s).activity.calls_in_flight.load() : 0;
  };
  readings.chat_demand_recent = [weak]() -> bool {
    auto s = weak.lock();
    if (!s) return false;
    const auto& activity = operator_::operator_state(*s).activity;
    const auto& turns = chat::chat_state(*s).turns->inflight;
    const auto now_ms = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  std::chrono::system_clock::now().time_since_epoch())
                                                  .count());
    return lanes::demand_recent(activity.calls_active.load(), turns.inflight_count() > 0,
                                std::max(activity.last_activity_ms.load(), turns.frontdesk_last_ms()),
                                now_ms);
  };
  return readings;
}

}  // namespace

int run_headless_node(const Env& env) {
  const sigset_t stop_signals = block_stop_signals();
  const auto folder = app_local_data_dir(env);
  if (auto created = create_data_dir(folder); !created) return fail_start(created.error().message);

  auto lock = acquire_instance_lock(folder);
  if (!lock) return fail_start(lock.error().message);

  auto database = db::Database::open((folder / "sivora.db").string());
  if (!database) return fail_start(database.error().message);

  auto keys = server::auth::load_or_create_auth_keys(folder);
  if (!keys) return fail_start(keys.error().message);

  const std::string device_id = load_or_create_device_id(folder);
  const std::string device_name = resolve_device_name(env, folder);
  register_device_at_start(**database, device_id, device_name, /*headless=*/true);

  const auto source_root = resolve_source_root(env);
  const auto ui_folder = resolve_ui_dir(env, source_root);
  const uint16_t preferred_port = lanes::read_server_port(env, "SIVO_SERVER_PORT", lanes::kDefaultServerPort);
  // The lane records the supervisor writes and the routes read: one per node, with the lane ports
  // read once from the node's environment.
  auto lane_runtime = std::make_shared<lanes::LaneRuntimeState>(lanes::init_lane_ports(env));
  const uint16_t main_lane_port = lane_runtime->ports.main;
  const uint16_t operator_lane_port = lane_runtime->ports.operator_lane;

  // The local model lanes: the node's lane records hold its supervisor (the routes and the chat read
  // it there) and the main lane's watchdog restarts a lane that goes down.
  lanes::LaneConfig lane_config;
  lane_config.data_dir = folder;
  lane_config.database = *database;
  lane_config.env = &env;
  lane_config.main_port = main_lane_port;
  lane_config.runtime = lane_runtime;
  auto lane_supervisor = std::make_shared<lanes::LaneSupervisor>(std::move(lane_config));
  lane_supervisor->runtime().supervisor.set(lane_supervisor);
  // An engine that a killed earlier run left on a lane port would answer /health but refuse every
  // call (its key died with that run): it goes before the server takes its first request.
  lane_supervisor->reclaim_stale_engines_at_start(
      {main_lane_port, operator_lane_port, lane_runtime->ports.decision});

  server::ServerStartArgs args;
  args.database = *database;
  args.ui_folder = ui_folder;
  args.preferred_port = preferred_port;
  args.device_id = device_id;
  args.device_name = device_name;
  args.lanes = lane_supervisor->config().runtime;
  args.register_routes = api::route_families_registrar(
      {.ui_folder = ui_folder, .app_source_folder = resolve_app_source_folder(source_root)});
  args.panic_reporter = report_task_panic;
  args.background_tasks = background::node_background_tasks(env);
  args.env = &env;
  args.jwt_secret = keys->jwt_secret;
  args.local_key = keys->local_key;
  auto started = server::bind_server_listener(std::move(args));
  if (!started) return fail_start(started.error().message);
  const uint16_t port = started->port;

  // The watchdogs read the node's chat and operator activity; they start once the server is up.
  lane_supervisor->set_watchdog_readings(lane_watchdog_readings(started->state));
  lane_supervisor->start_main_lane_watchdog();
  lane_supervisor->start_operator_lane();
  lane_supervisor->start_operator_lane_watchdog();

  // The one place the local key is shown: the owner opens this link on this machine to sign in.
  log::out("[Sivo] Sign in: http://127.0.0.1:" + std::to_string(port) + "/auth/auto?key=" + keys->local_key);

  log::out("[Sivo Server] Headless node running: device=" + device_id + ", name=" + device_name +
           ", port=" + std::to_string(port));
  // Runs until asked to stop: stop accepting, cancel and join the background tasks (bounded), stop
  // the lanes (so that work waiting on an engine ends), then the server (its runtime and blocking
  // pool, joined), copy the write-ahead log back into the database and empty it, and leave. A node
  // that simply dies takes its engines with it through their parent-death signal.
  int sig = 0;
  while (sigwait(&stop_signals, &sig) != 0) {
  }
  log::out(
      fmt::format("[Sivo] headless node stopping ({}): stopping the background tasks", ::strsignal(sig)));
  server::stop_accepting(*started->state);
  // The event bus closes first: the tasks and sessions that wait on it end with it.
  started->state->app_events.close();
  for (const std::string& name : started->state->tasks->cancel_and_join(server::kTaskJoinBound))
    log::err(fmt::format("[Sivo] background task {} did not end within {} s; stopping without it", name,
                         server::kTaskJoinBound.count() / 1000));
  log::out("[Sivo] stopping the local model lanes");
  lane_supervisor->shutdown();
  started->stop();
  if (auto checkpoint = (*database)->checkpoint_wal_truncate(); !checkpoint)
    log::err("[DB] " + checkpoint.error().message);
  log::out("[Sivo] headless node stopped");
  std::_Exit(0);
}

}  // namespace sivo::app
