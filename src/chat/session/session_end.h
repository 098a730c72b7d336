// The end of a chat session (socket closed or failed, message too large, token rejected): the
// conversation's KV slot saved for the next session, the session-end hook's settings and log line,
// and the companion's progress for a session that held a real conversation.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>

#include "chat/session/chat_session_services.h"
#include "chat/turn/chat_socket_session.h"
#include "server/companion_state.h"

namespace sivo::chat {

// A session that started at least 5 turns gives the companion 5 xp; its level follows the xp
// (one level per 100, at most 100).
void add_companion_progress(server::CompanionState& companion, uint32_t session_turns);

// Runs the ending steps in order. Never throws.
boost::asio::awaitable<void> end_chat_session(ChatSocketSession& session,
                                              const ChatSessionServices& services);

}  // namespace sivo::chat
