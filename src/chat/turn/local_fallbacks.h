// The local roads a socket turn takes when its streamed call left it without an answer, in order
// and each only while the turn is still unanswered: the fast lane for a short message (one
// non-streamed call racing a deadline of 2.3 s for a short chat message, else 12 s), a
// non-streamed call on the main chat lane, and for an Ollama model the Ollama ports one after the
// other. An answer found here is shown as one "token" event; a failure is printed and noted, and the
// next road is tried.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "chat/turn/local_lane_services.h"
#include "chat/turn/local_lane_stream.h"
#include "chat/turn/turn_answer.h"

namespace sivo::chat {

inline constexpr std::chrono::milliseconds kShortChatFastLaneDeadline{2300};
inline constexpr std::chrono::seconds kFastLaneDeadline{12};
inline constexpr std::chrono::seconds kOllamaFallbackLimit{45};

// The main lane's reply limit without thinking: raised to 512 for research context below 513,
// never over 1024.
uint32_t nonstream_reply_limit(uint32_t reply_tokens, bool research_context);

// The Ollama ports' non-streamed body in its key order, with "think": false.
nlohmann::ordered_json ollama_fallback_body(const LocalStreamRequest& request);

// Runs the fall-backs that apply; fills `answer`.
boost::asio::awaitable<void> answer_with_local_fallbacks(LocalStreamRequest& request, const LocalLaneServices& services,
                                                         bool research_context, const TurnEventSend& send,
                                                         TurnAnswer& answer);

}  // namespace sivo::chat
