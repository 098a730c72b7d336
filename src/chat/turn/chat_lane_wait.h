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
boost::asio::awaitable<bool> wait_for_chat_lane(server::AppState& app, uint16_t port, std::chrono::seconds limit,
                                                std::function<bool()> gone = {});

}  // namespace sivo::chat
