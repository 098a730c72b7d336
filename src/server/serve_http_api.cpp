#include "server/serve_http_api.h"

#include <fmt/format.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <stdexcept>

#include "core/env_table.h"
#include "core/log.h"
#include "core/usable_cores.h"
#include "http/http_server.h"
#include "http/runtime.h"
#include "server/app_state.h"
#include "server/layered_router.h"
#include "server/serve_steps.h"
#include "server/task_runner.h"
#include "server/tunnel_origin.h"

namespace sivo::server {
namespace asio = boost::asio;
namespace {

http::ServerOptions server_options(const std::shared_ptr<const LayeredRouter>& layered,
                                   http::Runtime& runtime, const http::ConnectionLimits& limits,
                                   const std::shared_ptr<http::ConnectionGate>& gate,
                                   std::shared_ptr<boost::asio::ssl::context> tls = nullptr) {
  http::ServerOptions options;
  options.tls = std::move(tls);
  options.limits = limits;
  options.gate = gate;
  options.body_limit = [layered](std::string_view method, std::string_view path) {
    return layered->body_limit(method, path).value_or(http::kDefaultBodyLimit);
  };
  options.panic_reporter = runtime.panic_reporter();
  options.connection_executor = [&runtime] { return runtime.next_connection_executor(); };
  return options;
}

std::shared_ptr<const http::Handler> as_handler(const std::shared_ptr<const LayeredRouter>& layered) {
  return std::make_shared<const http::Handler>(
      [layered](http::Request& request) { return layered->handle(request); });
}

asio::ip::tcp::acceptor take_over_or_panic(http::Runtime& runtime, http::ListenSocket socket,
                                           std::string_view failure_text) {
  auto acceptor = http::take_over_listener(runtime.io(), std::move(socket), failure_text);
  if (!acceptor) throw std::runtime_error(acceptor.error().message);
  return std::move(*acceptor);
}

asio::awaitable<void> serve_tailscale_listener(asio::ip::tcp::acceptor acceptor,
                                               std::shared_ptr<const LayeredRouter> layered,
                                               std::string address_text, http::ServerOptions options) {
  log::out(fmt::format("[Sivo Server] Listening on Tailscale http://{}", address_text));
  try {
    co_await http::serve_listener(std::move(acceptor), as_handler(layered), std::move(options));
  } catch (const std::exception& e) {
    log::err(fmt::format("[Sivo Server] Tailscale listener stopped: {}", e.what()));
  }
}

asio::awaitable<void> serve_tunnel_origin(asio::ip::tcp::acceptor acceptor,
                                          std::shared_ptr<const LayeredRouter> layered,
                                          http::ServerOptions options) {
  try {
    co_await http::serve_listener(std::move(acceptor), tunnel_origin_handler(std::move(layered)),
                                  std::move(options));
  } catch (const std::exception& e) {
    log::err(fmt::format("[Sivo Server] Tunnel origin listener stopped: {}", e.what()));
  }
}

// Runs `task` on the runtime and waits until it ends (rethrowing what it threw) or `stop` is
// requested (the task is then left to the runtime, which its owner destroys).
void serve_until_stopped(http::Runtime& runtime, asio::awaitable<void> task, std::stop_token stop) {
  struct Outcome {
    std::mutex mutex;
    std::condition_variable_any changed;
    bool done = false;
    std::exception_ptr error;
  };
  auto outcome = std::make_shared<Outcome>();
  asio::co_spawn(runtime.io(), std::move(task), [outcome](std::exception_ptr error) {
    {
      std::lock_guard lock(outcome->mutex);
      outcome->done = true;
      outcome->error = error;
    }
    outcome->changed.notify_all();
  });
  std::unique_lock lock(outcome->mutex);
  if (!outcome->changed.wait(lock, stop, [&] { return outcome->done; })) return;
  if (outcome->error) std::rethrow_exception(outcome->error);
}

}  // namespace

Router build_router(const RouteRegistrar& register_routes, AppState& state,
                    const std::filesystem::path& ui_folder) {
  Router router;
  // The folder answers unmatched paths unless the routes bring a fallback of their own (the page
  // family's, which serves the compiled-in web UI).
  router.set_fallback(ui_folder);
  if (register_routes) register_routes(router, state);
  return router;
}

asio::awaitable<void> serve_http_api(ServerHandover h, http::Runtime& runtime) {
  const std::shared_ptr<AppState> state = h.state;
  state->blocking_pool = &runtime.blocking();
  state->start_task.write([&](std::function<bool(BackgroundTask)>& start) {
    start = [&runtime, clock = h.clock, weak = std::weak_ptr<AppState>(state)](BackgroundTask task) {
      auto held = weak.lock();
      return held && held->tasks->start(runtime, *clock, held, std::move(task));
    };
  });
  const auto start_stage = [&](TaskStage stage) {
    for (auto& task : h.tasks)
      if (task.stage == stage && task.body) state->tasks->start(runtime, *h.clock, state, std::move(task));
  };

  // Repair what the previous process left unfinished, before any task runs.
  restart_continuity_at_server_start(*state);
  start_stage(TaskStage::before_listening);

  LayerOptions layer_options;
  layer_options.addresses.port = h.port;
  layer_options.addresses.bind_host = h.bind_host;
  if (h.tailscale_listener) {
    const std::string& text = h.tailscale_listener->address_text;  // "address:port"
    layer_options.addresses.tailscale_address = text.substr(0, text.rfind(':'));
  }
  auto layered = build_layered_router(build_router(h.register_routes, *state, h.ui_folder), state,
                                      std::move(layer_options));

  const auto gate = std::make_shared<http::ConnectionGate>(h.connection_limits);
  // Connections queue on the listening socket from here until the serve step.
  auto acceptor = take_over_or_panic(runtime, std::move(h.listener), "Failed to adopt pre-bound listener");
  state->listening_fds.write([&](std::vector<int>& fds) { fds.push_back(acceptor.native_handle()); });
  log::out(fmt::format("[Sivo Server] Listening on http://{}:{}", h.bind_host, h.port));
  if (h.tls) log::out(fmt::format("[Sivo Server] The same port answers HTTPS (node id {})", state->node_id));

  start_stage(TaskStage::after_listening);

  if (h.warm_before_serving) {
    auto warming = h.warm_before_serving(state);
    co_await std::move(warming);
  }
  resume_persisted_continuous_mandates(*state);

  start_stage(TaskStage::after_prethink);

  if (h.tailscale_listener) {
    auto ts = take_over_or_panic(runtime, std::move(h.tailscale_listener->socket),
                                 "Failed to adopt Tailscale listener");
    state->listening_fds.write([&](std::vector<int>& fds) { fds.push_back(ts.native_handle()); });
    runtime.spawn("serve_tailscale_listener",
                  serve_tailscale_listener(std::move(ts), layered, h.tailscale_listener->address_text,
                                           server_options(layered, runtime, h.connection_limits, gate, h.tls)));
  }

  if (h.tunnel_origin_listener) {
    auto origin = take_over_or_panic(runtime, std::move(*h.tunnel_origin_listener),
                                     "Failed to adopt the tunnel origin listener");
    state->listening_fds.write([&](std::vector<int>& fds) { fds.push_back(origin.native_handle()); });
    runtime.spawn("serve_tunnel_origin",
                  serve_tunnel_origin(std::move(origin), layered,
                                      server_options(layered, runtime, h.connection_limits, gate)));
  }

  try {
    co_await http::serve_listener(std::move(acceptor), as_handler(layered),
                                  server_options(layered, runtime, h.connection_limits, gate, h.tls));
  } catch (const std::exception& e) {
    throw std::runtime_error(fmt::format("Server error: {}", e.what()));
  }
}

std::chrono::milliseconds task_join_bound(const AppState& state) {
  return env::milliseconds(*state.auth.env, "SIVO_STOP_TASK_JOIN_MS");
}

void stop_accepting(AppState& state) {
  // A listening socket shut down refuses new connections at once; the acceptor itself closes
  // with the runtime.
  state.listening_fds.read([](const std::vector<int>& fds) {
    for (int fd : fds) ::shutdown(fd, SHUT_RDWR);
  });
}

void run_server_runtime(ServerHandover handover, http::PanicReporter reporter, std::stop_token stop) {
  if (!reporter) reporter = http::default_panic_report;
  http::RuntimeOptions options;
  options.workers = http::runtime_worker_count(usable_cores());
  options.panic_reporter = reporter;
  auto runtime = http::Runtime::create(std::move(options));
  if (!runtime) {
    reporter(http::current_thread_name(), runtime.error().message);
    return;
  }
  const std::shared_ptr<AppState> state = handover.state;
  try {
    serve_until_stopped(**runtime, serve_http_api(std::move(handover), **runtime), std::move(stop));
  } catch (...) {
    reporter(http::current_thread_name(), http::describe_exception(std::current_exception()));
  }
  // The tasks go before the runtime that runs them (a shutdown has joined them already), and the
  // listeners' descriptors are no longer ours to touch once it closes them.
  if (state) {
    state->stopping->cancel();
    state->app_events.close();
    const std::chrono::milliseconds bound = task_join_bound(*state);
    for (const std::string& name : state->tasks->cancel_and_join(bound))
      log::err(fmt::format("[Sivo] background task {} did not end within {} ms; dropping it", name,
                           bound.count()));
    state->listening_fds.write([](std::vector<int>& fds) { fds.clear(); });
  }
  // The pool goes with the runtime; whoever still holds the state runs blocking work inline. The
  // state lets go of it only once the workers are joined: a stop right after the start can come
  // before the serve step ran, and that step, run by a worker meanwhile, would name the pool again.
  http::BlockingPool* pool = &(*runtime)->blocking();
  runtime->reset();
  if (state) state->blocking_pool.compare_exchange_strong(pool, nullptr);
}

}  // namespace sivo::server
