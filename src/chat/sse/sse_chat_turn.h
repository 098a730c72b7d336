// run_sse_chat_turn: one chat turn answered over server-sent events, from the opening status
// event to the saved reply. It prepares the message list (system prompt, notes, the context fit
// or a refusal), asks a configured provider along its fallback chain or a local engine on its
// loopback ports, streams the visible reply as token events, saves the turn with its usage and
// ends with the notices of a cut reply. Everything it has to say goes out as events.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "chat/sse/sse_turn_request.h"
#include "chat/sse/turn_services.h"

namespace sivo::chat {

// The end marker of the model's text; events may follow it.
inline constexpr std::string_view kSseDoneEvent = "[DONE]";

// The task body: runs to its end whether or not the client stays (events to a client that has
// gone are dropped; the answer is still saved). Never throws.
boost::asio::awaitable<void> run_sse_chat_turn(SseTurnRequest request, SseTurnServices services);

}  // namespace sivo::chat
