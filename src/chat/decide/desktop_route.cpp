#include "chat/decide/desktop_route.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <functional>
#include <optional>

#include "chat/decide/decision_call.h"
#include "chat/decide/node_semantic_read.h"
#include "server/app_state.h"
#include "server/blocking_work.h"

namespace sivo::chat {

namespace asio = boost::asio;
using json = nlohmann::json;

operator_::DesktopRouteAsk node_desktop_route_ask(server::AppState& state) {
  server::AppState* app = &state;
  return [app](json schema, json messages, uint32_t max_tokens,
               uint16_t port) -> asio::awaitable<Result<std::string>> {
    std::function<DecisionLanes()> gather = [app] { return node_decision_lanes(*app); };
    asio::awaitable<DecisionLanes> gathering = server::run_blocking_work(*app, std::move(gather));
    const DecisionLanes lanes = co_await std::move(gathering);
    asio::awaitable<Result<std::string>> call =
        ask_lane_for_decision(lanes, std::move(schema), std::move(messages), max_tokens, port);
    Result<std::string> answer = co_await std::move(call);
    co_return answer;
  };
}

bool desktop_route_needs_driving(const operator_::DesktopRouteCaches& caches, int64_t account,
                                 std::string_view request) {
  return operator_::cached_drive_computer_decision(caches, account, request, std::nullopt) == 1 &&
         operator_::lookup_one_look_verdict(caches, account, request) != 1;
}

void prefetch_desktop_route(server::AppState& state, const asio::any_io_executor& executor, uint16_t port,
                            int64_t account, std::string task) {
  operator_::DesktopRouteAsk ask = node_desktop_route_ask(state);
  // The node's caches, like its lanes the ask reaches, outlive the read (it ends within its budget).
  operator_::DesktopRouteCaches* caches = &operator_::desktop_route_caches(state);
  asio::co_spawn(
      executor,
      [ask = std::move(ask), task = std::move(task), port, caches, account,
       clock = state.auth.clock]() -> asio::awaitable<void> {
        asio::awaitable<std::optional<bool>> read = operator_::classify_desktop_route(
            ask, task, operator_::kDesktopRoutePrefetchBudget, port, *caches, account, *clock);
        (void)co_await std::move(read);
      },
      asio::detached);
}

}  // namespace sivo::chat
