#include "chat/turn/chat_lane_wait.h"

#include <utility>

#include "chat/turn/lane_waits.h"
#include "chat/turn/off_io.h"
#include "lanes/lane_runtime_state.h"
#include "lanes/lane_supervisor.h"
#include "server/app_state.h"

namespace sivo::chat {

boost::asio::awaitable<bool> wait_for_chat_lane(server::AppState& app, uint16_t port,
                                                std::chrono::seconds limit, std::function<bool()> gone) {
  server::AppState* state = &app;
  std::function<bool()> job = [state, port, limit, gone = std::move(gone)] {
    if (auto supervisor = state->lanes->supervisor.get())
      supervisor->ensure_chat_lane_running("chat_turn_needs_the_lane");
    return wait_for_lane_ready(
        *state->http_client, port, static_cast<uint64_t>(limit.count()), SystemClock::instance(),
        [stopping = state->stopping, &gone] { return stopping->is_cancelled() || (gone && gone()); });
  };
  co_return co_await off_io(state, std::move(job));
}

boost::asio::awaitable<bool> ensure_chat_lane_ready(uint16_t port, std::chrono::seconds limit,
                                                    ChatLaneReadiness& steps) {
  boost::asio::awaitable<bool> probing = steps.probe(port);
  if (co_await std::move(probing)) co_return true;
  boost::asio::awaitable<void> announcing = steps.announce_reload();
  co_await std::move(announcing);
  boost::asio::awaitable<bool> waiting = steps.wait(port, limit);
  if (co_await std::move(waiting)) co_return true;
  boost::asio::awaitable<void> ending = steps.end_turn();
  co_await std::move(ending);
  co_return false;
}

}  // namespace sivo::chat
