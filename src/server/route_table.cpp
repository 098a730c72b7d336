#include "server/route_table.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

#include "server/app_state.h"
#include "server/blocking_work.h"

namespace sivo::server {
namespace {

namespace asio = boost::asio;

RouteMeta meta_of(const RouteRow& row) {
  return RouteMeta{.access = row.access,
                   .repair = row.repair,
                   .body_limit = row.body_limit,
                   .link = row.link};
}

// Runs the handler's coroutine to its end on this thread and hands back its answer; an exception
// it throws is rethrown here.
http::Response run_to_end(const RouteHandler& handler, http::Request& request, AppState& state) {
  asio::io_context io(1);
  std::exception_ptr error;
  std::optional<http::Response> response;
  asio::co_spawn(io, handler(request, state), [&error, &response](std::exception_ptr e, http::Response r) {
    error = e;
    if (!e) response.emplace(std::move(r));
  });
  io.run();
  if (error) std::rethrow_exception(error);
  if (!response) throw std::logic_error("a blocking route's handler stopped before it answered");
  if (response->event_stream || response->websocket)
    throw std::logic_error("a blocking route answered with a stream or a takeover");
  return std::move(*response);
}

// The request and the state outlive the pool work: the awaiting coroutine holds them and waits.
asio::awaitable<http::Response> on_blocking_pool(std::shared_ptr<const RouteHandler> handler,
                                                 http::Request& request, AppState& state) {
  if (!state.blocking_pool.load()) {
    http::Response inline_answer = co_await (*handler)(request, state);
    co_return inline_answer;
  }
  auto job = [&handler = *handler, &request, &state] { return run_to_end(handler, request, state); };
  http::Response answer = co_await run_blocking_work(state, std::move(job));
  co_return answer;
}

RouteHandler handler_of(RouteRow& row) {
  if (row.runs == RouteRuns::inline_) return std::move(row.handler);
  return [handler = std::make_shared<const RouteHandler>(std::move(row.handler))](
             http::Request& request, AppState& state) { return on_blocking_pool(handler, request, state); };
}

}  // namespace

void add_routes(Router& router, RouteTable table) {
  for (auto& row : table) {
    const RouteMeta meta = meta_of(row);
    RouteHandler handler = handler_of(row);
    for (const auto& alias : row.aliases)
      router.add(alias, MethodRouter().on(row.method, handler).meta(meta));
    router.add(row.path, MethodRouter().on(row.method, std::move(handler)).meta(meta));
  }
}

}  // namespace sivo::server
