// The one reader of a chat session's socket. It runs beside the frame loop for the whole session
// and answers nothing itself except what cannot wait for the loop: an oversized message (the error
// event, then the close), the end of the connection, and a request to stop the running turn.
// Every other text frame goes to the inbox; binary frames carry nothing and are dropped.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <memory>

#include "chat/session/frame_inbox.h"
#include "core/time.h"
#include "http/websocket.h"

namespace sivo::chat {

// {"type":"error","content":"WebSocket message too large"} as sent.
std::string oversized_message_event();

// Reads until the connection ends, the message limit is passed or the inbox is shut down.
boost::asio::awaitable<void> run_socket_reader(std::shared_ptr<http::WebSocket> socket,
                                               std::shared_ptr<FrameInbox> inbox,
                                               std::shared_ptr<std::atomic<bool>> client_gone,
                                               const Clock& clock);

}  // namespace sivo::chat
