// The chat's side of the desktop-route read: the node's decision lanes as the read's attempt, and
// the read a chat turn starts in the background so that its verdict is already in the node's
// caches when the operator is handed the task.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "operator/door/desktop.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::chat {

// The node's decision lanes as the read's attempt.
operator_::DesktopRouteAsk node_desktop_route_ask(server::AppState& state);

// Whether the node's reads hold that the account's request needs the computer driven: the drive
// verdict says yes, and the one-look read has not found that a single look at the screen tells it.
bool desktop_route_needs_driving(const operator_::DesktopRouteCaches& caches, int64_t account,
                                 std::string_view request);

// Starts the read for an account's chat message, asked first of the chat lane at `port`, as a
// detached task on `executor` (the node's runtime), with the chat's budget; the verdict is left in
// the node's caches under the account.
void prefetch_desktop_route(server::AppState& state, const boost::asio::any_io_executor& executor,
                            uint16_t port, int64_t account, std::string task);

}  // namespace sivo::chat
