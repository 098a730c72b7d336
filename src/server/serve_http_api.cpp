#include "server/serve_http_api.h"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <stdexcept>

#include "core/log.h"
#include "http/http_server.h"
#include "http/runtime.h"
#include "server/app_state.h"
#include "server/background_seams.h"
#include "server/layered_router.h"
#include "server/serve_steps.h"

namespace sivo::server {
namespace asio = boost::asio;
namespace {

http::ServerOptions server_options(const std::shared_ptr<const LayeredRouter>& layered,
                                   http::Runtime& runtime, const http::ConnectionLimits& limits,
                                   const std::shared_ptr<http::ConnectionGate>& gate) {
  http::ServerOptions options;
  options.limits = limits;
  options.gate = gate;
  options.body_limit = [layered](std::string_view method, std::string_view path) {
    return layered->body_limit(method, path).value_or(http::kDefaultBodyLimit);
  };
  options.panic_reporter = runtime.panic_reporter();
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
  if (register_routes) register_routes(router, state);
  router.set_fallback(ui_folder);
  return router;
}

asio::awaitable<void> serve_http_api(ServerHandover h, http::Runtime& runtime) {
  const std::shared_ptr<AppState> state = h.state;
  state->blocking_pool = &runtime.blocking();

  // Repair what the previous process left unfinished, before any task runs.
  restart_continuity_at_server_start(*state);

  ensure_operator_job_worker(state, runtime);
  runtime.spawn("run_paired_device_contact_check", run_paired_device_contact_check(state));
  runtime.spawn("reap_stale_local_operator_sessions", reap_stale_local_operator_sessions(state));
  runtime.spawn("run_peer_mesh_sync", run_peer_mesh_sync(state));
  {
    // The mirror's receiver is the server's own, not a client's: subscribe, then count it.
    AppEventReceiver receiver = state->app_events.subscribe();
    state->app_event_internal_receivers.store(1);
    runtime.spawn("conversation_mirror_task", conversation_mirror_task(state, std::move(receiver)));
  }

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
  log::out(fmt::format("[Sivo Server] Listening on http://{}:{}", h.bind_host, h.port));

  runtime.spawn("run_preamble_warm", run_preamble_warm(state));
  runtime.spawn("run_reminder_task", run_reminder_task(state));
  runtime.spawn("run_staged_self_update_task", run_staged_self_update_task(state));
  runtime.spawn("run_ollama_idle_eviction", run_ollama_idle_eviction(state));
  runtime.spawn("run_idle_lane_context_reprobe", run_idle_lane_context_reprobe(state));
  runtime.spawn("run_screen_awareness_offers", run_screen_awareness_offers(state));
  runtime.spawn("run_world_sense", run_world_sense(state));
  runtime.spawn("run_autonomy_daemon", run_autonomy_daemon(state));
  runtime.spawn("run_prefix_cache_warmup", run_prefix_cache_warmup(state));

  co_await warm_prethink_lane_before_serving(state, runtime);
  resume_persisted_continuous_mandates(*state);

  if (h.librarian_enabled) runtime.spawn("run_memory_librarian_task", run_memory_librarian_task(state));
  runtime.spawn("run_commitment_reader", run_commitment_reader(state));

  if (h.tailscale_listener) {
    auto ts = take_over_or_panic(runtime, std::move(h.tailscale_listener->socket),
                                 "Failed to adopt Tailscale listener");
    runtime.spawn("serve_tailscale_listener",
                  serve_tailscale_listener(std::move(ts), layered, h.tailscale_listener->address_text,
                                           server_options(layered, runtime, h.connection_limits, gate)));
  }

  try {
    co_await http::serve_listener(std::move(acceptor), as_handler(layered),
                                  server_options(layered, runtime, h.connection_limits, gate));
  } catch (const std::exception& e) {
    throw std::runtime_error(fmt::format("Server error: {}", e.what()));
  }
}

void run_server_runtime(ServerHandover handover, http::PanicReporter reporter, std::stop_token stop) {
  if (!reporter) reporter = http::default_panic_report;
  http::RuntimeOptions options;
  options.workers = http::runtime_worker_count(http::available_processors());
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
  // The pool goes with the runtime below; whoever still holds the state runs blocking work inline.
  if (state) {
    http::BlockingPool* pool = &(*runtime)->blocking();
    state->blocking_pool.compare_exchange_strong(pool, nullptr);
  }
}

}  // namespace sivo::server
