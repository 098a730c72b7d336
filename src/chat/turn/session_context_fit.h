// The history cut and context fit step of a socket chat turn: the first pass cuts the history
// against the model's window, a small turn is sent with the light message list (a conversation
// that once needed the full context keeps it), and the final fit test refuses a request that
// cannot fit instead of sending it cut.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "chat/state/message_signals.h"
#include "chat/turn/chat_socket_session.h"
#include "context/token_estimate.h"

namespace sivo::chat {

struct SessionFitInputs {
  std::string model;
  uint32_t window = 0;  // the answering model's window
  uint32_t reply_limit = 0;
  size_t history_messages = 0;  // the running conversation before this message
  bool routed_direct = true;
  bool deep_think = false;
  bool has_research_context = false;
  bool interactive = true;
  bool guarded = false;
  const MessageSignals* signals = nullptr;
  std::string message;
  int64_t conversation_id = 0;
};

struct SessionFit {
  // The system text the light list leads with; none when the turn keeps the full context.
  std::optional<std::string> light_system_prompt;
  // The "done" text of a request that cannot fit; the model is not called.
  std::optional<std::string> refusal;
};

// Changes `messages` in place.
boost::asio::awaitable<SessionFit> fit_session_turn(ChatSocketSession& session, const SessionFitInputs& in,
                                                    context::MessageList& messages);

}  // namespace sivo::chat
