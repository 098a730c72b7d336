// The history cut and context fit step of a socket chat turn: the first pass cuts the history
// against the model's window, a small turn is sent with the light message list (a conversation
// that once needed the full context keeps it), a turn on the full context gets the recall block
// that points into the older parts of the stored conversation, the second pass adds the
// long-context plan's note and compacts again for a lane that runs a smaller window, and the final
// fit test refuses a request that cannot fit instead of sending it cut.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "chat/context/long_context_plan.h"
#include "chat/context/turn_history_cut.h"
#include "chat/state/message_signals.h"
#include "chat/turn/chat_socket_session.h"
#include "context/token_estimate.h"
#include "lanes/context_window.h"

namespace sivo::chat {

struct SessionFitInputs {
  std::string model;
  uint32_t window = 0;                           // the answering model's window
  lanes::ContextWindowResolution window_record;  // its sources: the wanted and the lane's windows
  uint32_t reply_limit = 0;
  size_t history_messages = 0;  // the running conversation before this message
  bool routed_direct = true;
  bool deep_think = false;
  bool has_research_context = false;
  bool interactive = true;
  bool guarded = false;
  const MessageSignals* signals = nullptr;
  bool carries_recall = false;  // the turn's message carries its recalled memory
  std::string message;
  int64_t conversation_id = 0;
  int64_t user_message_id = 0;  // the stored row of this message (kept out of the recall)
  bool has_reference_image = false;
  // The lane routing sent the turn to ("direct", "operator", "media" or "web"): the workload word
  // the long-context plan reads first.
  std::string_view workload_word;
  // What the turn spent before this step (clock, weather and web), for the trace line.
  uint64_t web_step_ms = 0;
  bool web_enabled = false;
};

struct SessionFit {
  // The system text the light list leads with; none when the turn keeps the full context.
  std::optional<std::string> light_system_prompt;
  // The "done" text of a request that cannot fit; the model is not called.
  std::optional<std::string> refusal;
  // The workload the long-context plan was made for, by name (the trace line's).
  std::string workload = "general";
};

// The kind of work a turn is, for its long-context plan: the workload word when it names one
// (a web turn is research, an operator turn app control, a media turn media), otherwise what the
// read of the message says it makes, a picture it carries, and whether it wants pictures or
// current facts.
ContextWorkload turn_workload(const MessageSignals& s, bool has_reference_image, std::string_view workload_word);

// The system text a light list leads with: the persona of the account (its stored user name, or
// "User"). The start's warm-up prefills the prompt a new conversation's first turn begins with
// from this very text.
boost::asio::awaitable<std::string> light_system_prompt(server::AppState* app, RequestContext ctx);

// A turn found light: `messages` become the light list (the persona of the session's account and
// the latest history) when it is lighter than the full one; returns the persona then, none when
// the full list stays.
boost::asio::awaitable<std::optional<std::string>> take_light_message_list(ChatSocketSession& session,
                                                                           std::string_view model,
                                                                           context::MessageList& messages);

// The device's `history_snip` feature switch as the history cut's shortening, read off the io
// threads: compressing while it is on (its default) and where no database holds it, trimming only
// when it is off.
boost::asio::awaitable<HistoryShortening> read_history_shortening(server::AppState* app);

// Changes `messages` in place.
boost::asio::awaitable<SessionFit> fit_session_turn(ChatSocketSession& session, const SessionFitInputs& in,
                                                    context::MessageList& messages);

}  // namespace sivo::chat
