#include "api/agents/office_socket_route.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>

#include "core/env.h"
#include "core/json.h"
#include "core/request_context.h"
#include "http/websocket.h"
#include "operator/door/jobs.h"
#include "operator/door/model.h"
#include "server/app_state.h"
#include "server/blocking_work.h"

namespace sivo::api::agents_routes {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

// The largest text message the office reads without answering; one byte more ends the session.
constexpr uint64_t kOfficeMessageLimit = 10 * 1024 * 1024;

std::chrono::milliseconds office_push_gap(const server::AppState& state) {
  return std::chrono::milliseconds(
      env::clamped_int(*state.auth.env, "SIVO_OFFICE_PUSH_MS", 15000, 50, 3600000));
}

// The account's running agents, read under the lock that every change of the list takes.
std::vector<json> live_agents(server::AppState& state, int64_t account) {
  if (!state.database) return {};
  const auto held = state.auth.settings_locks.lock({account, "agents"});
  RequestContext ctx;
  ctx.account_id = account;
  return operator_::running_agent_entries(operator_::load_agents(*state.database, &ctx, *state.auth.clock));
}

// The node's live operator job when it works for this account: another account's task stays
// that account's.
std::optional<OfficeOperatorJob> current_operator_job(server::AppState& state, int64_t account) {
  return operator_::operator_jobs(state).live.read(
      [account](const std::optional<operator_::OperatorRecord>& slot) -> std::optional<OfficeOperatorJob> {
        if (!slot || slot->account_id != account) return std::nullopt;
        return OfficeOperatorJob{.status = slot->status, .task = slot->task, .task_id = slot->session_id};
      });
}

asio::awaitable<void> push_office(std::shared_ptr<http::WebSocket> socket, server::AppState& state,
                                  int64_t account) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    server::AppState* app = &state;
    auto read_agents = [app, account] { return live_agents(*app, account); };
    const std::vector<json> agents = co_await server::run_blocking_work(state, std::move(read_agents));
    const std::string message = dump_json(office_message(agents, current_operator_job(state, account)));
    const bool sent = co_await socket->send_text(message);
    if (!sent) co_return;
    timer.expires_after(office_push_gap(state));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// Reads until the connection ends; text, binary and control frames carry nothing for the office.
asio::awaitable<void> read_office_frames(std::shared_ptr<http::WebSocket> socket) {
  for (;;) {
    auto message = co_await socket->read();
    if (message) continue;
    if (message.error() == http::WebSocketReadError::too_large) {
      const std::string error = dump_json(json{{"error", "WebSocket message too large"}, {"type", "error"}});
      (void)co_await socket->send_text(error);
      co_await socket->close(1009, "message too large");
    }
    co_return;
  }
}

asio::awaitable<void> run_office_session(std::shared_ptr<http::WebSocket> socket, server::AppState& state,
                                         int64_t account) {
  using namespace asio::experimental::awaitable_operators;
  // Whichever ends first ends the other: a closed connection stops the pushes, a failed push stops
  // the reading.
  asio::awaitable<void> reading = read_office_frames(socket);
  asio::awaitable<void> pushing = push_office(socket, state, account);
  co_await (std::move(reading) || std::move(pushing));
}

asio::awaitable<http::Response> office_socket(http::Request& request, server::AppState& state) {
  if (!http::is_websocket_upgrade(request)) co_return http::websocket_response(request, {});
  // The router has admitted the request (a valid token or the owner's local key) and set its account.
  const int64_t account = request.context.account_id;
  server::AppState* app = &state;
  http::WebSocketSession session = [app, account](std::shared_ptr<http::WebSocket> socket) {
    return run_office_session(std::move(socket), *app, account);
  };
  co_return http::websocket_response(request, std::move(session), {.max_message_bytes = kOfficeMessageLimit});
}

}  // namespace

json office_message(const std::vector<json>& live_agents, const std::optional<OfficeOperatorJob>& job) {
  json operator_job = nullptr;
  if (job) operator_job = json{{"status", job->status}, {"task", job->task}, {"task_id", job->task_id}};
  return json{
      {"live_agents", json(live_agents)}, {"operator", std::move(operator_job)}, {"type", "office_ready"}};
}

server::RouteTable office_socket_routes() {
  return {{.method = "GET",
           .path = "/ws/office",
           .handler = office_socket,
           .access = server::RouteAccess::token}};
}

}  // namespace sivo::api::agents_routes
