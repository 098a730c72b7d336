// The wait of a request someone is waiting on (a chat turn, a client of the completions route)
// for a chat lane that is not serving: its restart is asked for at once instead of being left to
// the watchdog, then its health is polled on the blocking pool until it serves.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>

namespace sivo::server {
struct AppState;
}

namespace sivo::chat {

// True once the lane on `port` answers its health probe; false when `limit` passes first, the
// node stops, or `gone` (optional: the caller was cancelled or left) turns true.
boost::asio::awaitable<bool> wait_for_chat_lane(server::AppState& app, uint16_t port,
                                                std::chrono::seconds limit, std::function<bool()> gone = {});

// The step every chat turn takes before it asks the chat lane: the lane's health probe; when that
// fails, the transport's notice that the model is switching, the wait for the lane to come back
// within the limit, and the transport's closing events when it stays down. Each transport
// implements the four for its own events.
class ChatLaneReadiness {
 public:
  virtual ~ChatLaneReadiness() = default;
  // The lane answers its health probe.
  virtual boost::asio::awaitable<bool> probe(uint16_t port) = 0;
  // Waits up to `limit` for the lane to come back.
  virtual boost::asio::awaitable<bool> wait(uint16_t port, std::chrono::seconds limit) = 0;
  virtual boost::asio::awaitable<void> announce_reload() = 0;
  virtual boost::asio::awaitable<void> end_turn() = 0;
};

// True when the lane on `port` serves (at once or after a wait of up to `limit`); false after
// `end_turn`.
boost::asio::awaitable<bool> ensure_chat_lane_ready(uint16_t port, std::chrono::seconds limit,
                                                    ChatLaneReadiness& steps);

}  // namespace sivo::chat
