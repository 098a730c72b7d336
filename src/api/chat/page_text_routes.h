// Two utility routes of the chat page: GET /api/fetch reads a web page through the node's
// outbound fetcher and answers its visible text; POST /api/translate translates a text with a
// local model server (an Ollama-style chat interface first, the OpenAI-compatible one second).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "http/message.h"
#include "server/route_table.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::api::chat {

// The text a reader sees: tags, scripts and styles dropped, white space collapsed, at most
// `max_chars` characters.
std::string visible_page_text(std::string_view body, size_t max_chars = 10000);

boost::asio::awaitable<http::Response> get_page_fetch(http::Request& request, server::AppState& state);
boost::asio::awaitable<http::Response> post_translate(http::Request& request, server::AppState& state);

server::RouteTable page_text_routes();

}  // namespace sivo::api::chat
