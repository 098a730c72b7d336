// POST /api/chat/stream: settles the user message of a chat turn (looked up or admitted once per
// client message id, in a conversation of the request's account), moves the conversation's KV
// slot onto the chat lane, resolves the model and starts the server-sent-events turn, answering
// at once with the event stream the turn fills. A repeated request id replays the stored answer
// instead of running a second turn.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>

#include "core/env.h"
#include "http/message.h"
#include "server/app_state.h"

namespace sivo::api::chat {

// The keep-alive interval of the stream: 15 s. SIVO_CHAT_STREAM_KEEPALIVE_MS (whole milliseconds,
// 1 to 15000) shortens it for tests; anything else gives the default.
std::chrono::milliseconds chat_stream_keep_alive(const Env& env);

boost::asio::awaitable<http::Response> chat_stream(http::Request& request, server::AppState& state);

}  // namespace sivo::api::chat
