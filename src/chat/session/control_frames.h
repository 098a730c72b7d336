// The control frames a chat session answers itself, between turns: the keep-alive, the viewed
// conversation, the lane prewarm, the autonomy level, the operator cancel and the two voice-call
// notices. Every other frame is a turn.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "chat/session/chat_session_services.h"
#include "chat/turn/chat_socket_session.h"

namespace sivo::chat {

// {"type":"autonomy_notification","priority":"info","category":"Autonomy","message":"Autonomy level set to
// N"}.
nlohmann::json autonomy_notification_event(uint8_t level);
// {"type":"op_thinking","label":"Cancelling Operator..."}.
nlohmann::json cancelling_operator_event();

// The message list the prewarm prefills for a target conversation: the running list when the
// session's KV slot holds that conversation, else the system prompt alone.
std::vector<nlohmann::json> prewarm_messages(const ChatSocketSession& session, int64_t target);

// Handles a frame whose `type` is one of the control words. Never throws.
boost::asio::awaitable<void> handle_control_frame(ChatSocketSession& session,
                                                  const ChatSessionServices& services, const WsIn& frame);

}  // namespace sivo::chat
