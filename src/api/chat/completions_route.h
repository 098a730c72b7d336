// The OpenAI-compatible POST /v1/chat/completions: one chat.completion object from the chat
// pipeline's one-shot completion (after the slash-command check), or a stream of
// chat.completion.chunk events relayed from the first local engine that accepts the request.
// Recognised coding tasks get their instructions, a direct answer from the chat lane with checks
// and repairs, and their answer shaped into one fenced Python block.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "api/chat/chat_route_services.h"
#include "http/message.h"
#include "server/route_table.h"

namespace sivo::api::chat {

// "chatcmpl-" and the Unix time in milliseconds.
std::string completion_id(int64_t unix_ms);

// The chat.completion object of one answer, with the engine's counts as its `usage` (zeros when
// no engine counted, as for a slash command's reply) and "length" as the finish reason when the
// token allowance cut the answer.
nlohmann::json completion_object(std::string_view id, int64_t created, std::string_view model,
                                 std::string content, const lanes::EngineUsage& usage = {});

// The 502 answer {"error": {"message", "type": "server_error"}}.
http::Response server_error_response(std::string message);

boost::asio::awaitable<http::Response> post_chat_completions(
    http::Request& request, server::AppState& state, std::shared_ptr<const ChatRouteServices> services);

server::RouteTable completions_routes(std::shared_ptr<const ChatRouteServices> services);

}  // namespace sivo::api::chat
