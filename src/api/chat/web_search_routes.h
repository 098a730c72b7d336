// The web search behind plain HTTP: POST /api/search runs the node's backend search chain for a
// query and answers its hits, the backend that answered and its error (null when none);
// POST /api/search/web runs the chat-facing search (shopping and follow-up searches merged in)
// and answers its hits and source label, with the error only when there is one.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "http/message.h"
#include "server/route_table.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::api::chat {

boost::asio::awaitable<http::Response> post_web_search(http::Request& request, server::AppState& state);

boost::asio::awaitable<http::Response> post_chat_web_search(http::Request& request, server::AppState& state);

server::RouteTable web_search_routes();

}  // namespace sivo::api::chat
