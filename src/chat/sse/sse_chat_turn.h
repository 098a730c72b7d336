// run_sse_chat_turn: one chat turn answered over server-sent events. ChatTurnRun (chat/turn)
// runs the turn's stages (the admission of the message list, the provider or local answer, the
// finish and accounting) through this transport's adapter (chat/turn/sse_turn.h), with the
// stream's sender as their event channel; a failure does not escape the task.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "chat/turn/turn_request.h"
#include "chat/turn/turn_services.h"

namespace sivo::chat {

// The task body: runs to its end whether or not the client stays (events to a client that has
// gone are dropped; the answer is still saved). Never throws.
boost::asio::awaitable<void> run_sse_chat_turn(SseTurnRequest request, SseTurnServices services);

}  // namespace sivo::chat
