// bind_server_listener: the single entry that starts the local HTTP server. It binds the main
// listener (and the Tailscale listener where wanted), runs the start-up work on the caller's
// thread (preparation with the application state, pruning, run continuity), starts the server
// thread and returns the bound port with the application state it serves and the server thread.
// Each call starts a node of its own: two calls in one process share no state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "core/env.h"
#include "core/http_client.h"
#include "core/result.h"
#include "core/time.h"
#include "http/listener.h"
#include "http/panic_reporter.h"
#include "http/tailscale_listener.h"
#include "server/desktop_state.h"
#include "server/serve_http_api.h"

namespace sivo::db {
class Database;
}

namespace sivo::lanes {
struct LaneRuntimeState;
}

namespace sivo::server {

struct ServerStartArgs {
  // The eight values of the call, in their order.
  std::shared_ptr<db::Database> database;  // may be the in-memory fallback
  // The static-file fallback's folder, as the app resolved it (SIVO_UI_DIR, else the source
  // tree's server/ui); served as given.
  std::filesystem::path ui_folder;
  uint16_t preferred_port = 18000;
  std::string device_id;
  std::string device_name;
  DesktopStateHandle desktop_state;  // none on a headless node
  // The node's lane records, shared with its lane supervisor; when absent, a fresh one with the lane
  // ports `env` gives (init_lane_ports).
  std::shared_ptr<lanes::LaneRuntimeState> lanes;
  // The token-signing secret and the owner's local key, read from the data folder by the app.
  std::string jwt_secret;
  std::string local_key;
  // The running program and the data folder, as the app knows them; empty in tests that start a
  // bare server (no self-update receipt and no swarm job file are read then).
  std::filesystem::path executable;
  std::filesystem::path data_dir;
  // The limits of the node's HTTP client for model providers (the app passes the provider layer's
  // settings); none: no limits beyond each request's own.
  HttpClientSettings provider_client_settings;
  // The TLS context the main and the Tailscale listener answer a TLS hello with, and the node id
  // its certificate's key gives; none: those listeners speak plain HTTP only.
  std::shared_ptr<boost::asio::ssl::context> tls;
  std::string node_id;

  // Adds every route; the app passes the route families' registration.
  RouteRegistrar register_routes;
  // Where panics of the server thread and its tasks are reported; empty: a log line.
  http::PanicReporter panic_reporter;
  // The node's background tasks, started by the serve future (none when empty).
  BackgroundTaskList background_tasks;
  // The pre-think warm-up that serving waits for; none: serving starts at once.
  ServeWarmup warm_before_serving;

  // Replaceable for tests; each is used only during the call, except `clock`, which the
  // background tasks' sleeps read for as long as the server runs.
  const Env* env = &ProcessEnv::instance();
  http::Sleeper sleep = http::sleep_for_real;
  http::ToolRunner tailscale_runner;  // empty: the real tool from PATH
  Clock* clock = &SystemClock::instance();
};

struct StartedServer {
  uint16_t port = 0;
  std::shared_ptr<AppState> state;
  // The server thread. stop() or the destruction of this value stops the server's runtime (its io
  // threads and blocking pool), closes its listeners and joins the thread; the state stays valid.
  std::jthread server_thread;

  // Returns once the server thread has ended; does nothing the second time.
  void stop();
};

// The bound port, the state and the running server thread, or "Failed to bind ports {}-{}: {}" /
// "Failed to configure server listener: {}" (then nothing was started).
Result<StartedServer> bind_server_listener(ServerStartArgs args);

}  // namespace sivo::server
