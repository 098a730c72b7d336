// The streamed local answer of a session chat turn: the lane is made ready (with the wait while
// a model reloads), the candidate ports are chosen and probed, and each candidate is asked in turn
// until one streams an answer; its pieces reach the client as events while they arrive, with
// keepalives through long silences. A refused request that did not fit is asked once more with
// the older half of the conversation dropped. The client's stop ends the stream with the text so
// far. What went wrong is kept in the answer's failure note for the finishing steps.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "chat/state/message_signals.h"
#include "chat/turn/local_lane_call.h"
#include "chat/turn/local_lane_services.h"
#include "chat/turn/turn_answer.h"
#include "chat/turn/turn_event_send.h"
#include "core/request_context.h"
#include "providers/thinking.h"

namespace sivo::chat {

// A keepalive goes out when more than this passed since the last one (or the start).
inline constexpr std::chrono::seconds kKeepaliveAfter{15};
inline constexpr std::string_view kTookTooLongAnswer =
    "I took too long on that request. Could you try rephrasing or simplifying?";

struct LocalStreamRequest {
  LocalLaneCall call;                    // model, protocol, flags, temperature, max_tokens, time limit
  std::vector<nlohmann::json> messages;  // the fitted list; cut once on an overflow
  std::string system_prompt;
  std::string user_text;
  std::string research_context;  // the turn's web research block; empty when no research ran
  bool names_model = false;      // the turn's model reference is not empty
  bool needs_deliberation = false;
  bool deep_think = false;  // the turn's triage asked for thinking
  // What bounds the reasoning of a main-lane call with thinking on: the read's need for
  // deliberation (unknown counts as needed) and the chat's thinking level.
  SignalAnswer deliberation = SignalAnswer::unknown;
  providers::ThinkingLevel thinking_level = providers::ThinkingLevel::high;
  int64_t conversation_id = 0;
  uint32_t slot_count = 1;
  // The fast lane's own ask: the operator's model (empty: the turn's), and for a short chat
  // message the account's persona, which leads the conversation's latest messages there.
  std::string fast_lane_model;
  std::optional<std::string> fast_lane_persona;
  std::chrono::steady_clock::time_point turn_start{};
  std::shared_ptr<CancelToken> cancel;  // the client's stop
  // How often the reading wakes to look at the stop and the keepalive clock.
  std::chrono::milliseconds poll{100};
};

// The new prompt tokens a pre-read weighs: the message's characters / 4, plus the research
// block's characters / 4.
uint64_t pre_read_estimate(std::string_view user_text, std::string_view research_context = {});
// A pre-read is made for a turn with research context, else when the estimate passes
// 2 x max(40, the measured prompt speed).
bool pre_read_wanted(uint64_t estimate, uint32_t prompt_speed, bool has_research_context = false);

// True when a keepalive is owed: more than 15 s since `last`.
bool keepalive_due(std::chrono::steady_clock::time_point last, std::chrono::steady_clock::time_point now);

// Runs the local call; fills `answer`. Never throws for a model server's failure.
boost::asio::awaitable<void> stream_local_answer(LocalStreamRequest& request,
                                                 const LocalLaneServices& services, const TurnEventSend& send,
                                                 TurnAnswer& answer);

}  // namespace sivo::chat
