// Four small chat routes beside the streaming transports: one reply without streaming under the
// reply time limit (POST /api/chat), storing a user message once per client message id before its
// turn runs (POST /api/chat/admit), the typing hint that wakes the chat lane (POST
// /api/chat/prewarm) and the intent read of a message before it is sent (POST
// /api/intent/preflight).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "api/chat/chat_route_services.h"
#include "http/message.h"
#include "server/route_table.h"

namespace sivo::api::chat {

boost::asio::awaitable<http::Response> post_plain_chat(http::Request& request, server::AppState& state,
                                                       std::shared_ptr<const ChatRouteServices> services);
boost::asio::awaitable<http::Response> post_chat_admit(http::Request& request, server::AppState& state,
                                                       std::shared_ptr<const ChatRouteServices> services);
boost::asio::awaitable<http::Response> post_chat_prewarm(http::Request& request, server::AppState& state,
                                                         std::shared_ptr<const ChatRouteServices> services);
boost::asio::awaitable<http::Response> post_intent_preflight(
    http::Request& request, server::AppState& state, std::shared_ptr<const ChatRouteServices> services);

// The error texts of the plain chat answers; `model` is the requested model (empty: none named).
std::string empty_reply_text();
std::string engine_error_text(std::string_view model);
std::string time_limit_text(std::string_view model, std::chrono::seconds limit);

// The intent record given when no classifier answers: the conservative fallback.
nlohmann::json conservative_intent_fallback(std::string_view reason);

server::RouteTable plain_chat_routes(std::shared_ptr<const ChatRouteServices> services);

}  // namespace sivo::api::chat
