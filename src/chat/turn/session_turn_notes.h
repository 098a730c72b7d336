// The per-turn notes step of a socket chat turn: the conversation's stored data is read (and the
// speaker name and standing rules written) off the io threads, the machine's telemetry gathered
// when the message asks about this machine, and the notes added to the turn's last user message.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "chat/state/message_signals.h"
#include "chat/turn/chat_socket_session.h"
#include "chat/turn/session_admission.h"
#include "context/token_estimate.h"

namespace sivo::chat {

// `messages` with the turn's notes added; without a node the notes that need no stored data.
boost::asio::awaitable<context::MessageList> add_session_turn_notes(ChatSocketSession& session,
                                                                    const ChatTurnStart& turn,
                                                                    const MessageSignals& signals,
                                                                    context::MessageList messages);

}  // namespace sivo::chat
