// The SSE turn's web step: a message of at least 9 characters goes to the web-search judge on the
// chat lane; when it says a search is needed, one lookup runs and its block is what the turn adds
// to the messages as a system message.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "chat/turn/turn_request.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::chat {

// The lookup block to add, or nothing (short message, no search wanted, undecided, empty result).
boost::asio::awaitable<std::optional<std::string>> sse_turn_web_lookup(server::AppState& state, std::string user_text,
                                                                       uint16_t lane_port);

}  // namespace sivo::chat
