// The server thread and the serve future: the hand-over from the server start, the runtime that
// the thread builds, and the fixed start-up sequence that ends in serving the main listener (and
// the optional Tailscale listener) with the layered router.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "core/time.h"
#include "http/connection_limits.h"
#include "http/listen_socket.h"
#include "http/panic_reporter.h"
#include "http/tailscale_listener.h"
#include "server/router.h"
#include "server/task_runner.h"

namespace boost::asio::ssl {
class context;
}

namespace sivo::http {
class Runtime;
}

namespace sivo::server {

// Adds every route of the API; the app passes the route families' registration, which hands each
// family what its handlers use of the state the router serves.
using RouteRegistrar = std::function<void(Router&, AppState&)>;

// Moved into the server thread whole; nothing of it stays with the caller.
struct ServerHandover {
  std::filesystem::path ui_folder;  // the static-file fallback's folder
  std::string bind_host;            // "127.0.0.1" or "0.0.0.0"
  std::optional<http::TailscaleListener> tailscale_listener;
  // The quick tunnel's origin listener on loopback (server/tunnel_origin.h); none: no tunnel can
  // be published.
  std::optional<http::ListenSocket> tunnel_origin_listener;
  std::shared_ptr<AppState> state;
  http::ListenSocket listener;  // the main listener, listening and non-blocking
  uint16_t port = 0;            // the bound port
  RouteRegistrar register_routes;
  // The node's background tasks, each started by its stage of the serve sequence in list order,
  // and the clock their sleeps read.
  BackgroundTaskList tasks;
  // Awaited after the after-listening tasks start and before serving; none: serving starts at once.
  ServeWarmup warm_before_serving;
  Clock* clock = &SystemClock::instance();
  // Request deadlines and connection caps, read from the environment at the server start; the
  // main and the Tailscale listener share the caps.
  http::ConnectionLimits connection_limits;
  // When set, the main and the Tailscale listener serve a connection that opens with a TLS hello
  // over TLS with this context (the tunnel's loopback origin stays plain).
  std::shared_ptr<boost::asio::ssl::context> tls;
};

// The thread body: builds the runtime and drives serve_http_api until it ends or `stop` is
// requested. A panic of the serve future (an exception escaping it) or a runtime that cannot be
// built is reported through `reporter` and ends the thread; the rest of the process carries on
// without the server. On a stop request the runtime goes before this returns: its io threads stop,
// its blocking pool finishes the jobs it runs, unfinished tasks and open connections are dropped
// and the listeners close. The state no longer names the pool from then on.
void run_server_runtime(ServerHandover handover, http::PanicReporter reporter, std::stop_token stop = {});

// How long a shutdown waits for the background tasks to end once they are cancelled (the node's
// setting, 5 s unless set).
std::chrono::milliseconds task_join_bound(const AppState& state);

// Stops accepting connections on every listener of `state`'s server (open ones carry on).
void stop_accepting(AppState& state);

// The start-up sequence and the serve step. Ends only when the main serve loop ends; throws
// (a panic) when a listener cannot be taken over or the main serve loop fails.
boost::asio::awaitable<void> serve_http_api(ServerHandover handover, http::Runtime& runtime);

// The router of `state` with every registered route and the static-file fallback.
Router build_router(const RouteRegistrar& register_routes, AppState& state,
                    const std::filesystem::path& ui_folder);

}  // namespace sivo::server
