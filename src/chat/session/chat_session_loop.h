// run_chat_socket_session: one chat session over an accepted WebSocket, from its set-up to its
// end. The session prepares its context once, then loops: it takes the next client frame, the next
// message of the application event channel, or the idle timer, answers control frames itself,
// runs every other frame as a chat turn, and forwards other sessions' events of the conversation
// it shows. A reader beside the loop keeps reading the socket while a turn runs.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "chat/session/chat_session_services.h"
#include "http/websocket.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::chat {

// Runs until the socket closes or fails, a message is too large, or the session's token stops
// passing the token check. Never throws.
boost::asio::awaitable<void> run_chat_socket_session(std::shared_ptr<http::WebSocket> socket,
                                                     server::AppState& state, ChatSocketParams params,
                                                     std::shared_ptr<const ChatSessionServices> services);
boost::asio::awaitable<void> run_chat_socket_session(std::shared_ptr<http::WebSocket> socket,
                                                     server::AppState& state, ChatSocketParams params);

}  // namespace sivo::chat
