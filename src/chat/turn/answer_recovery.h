// The thinking budget of a streamed local answer and the repairs after its stream: the reasoning
// of a main-lane call is bounded (closed once its budget is spent, then the answer asked for
// alone), an answer that went in circles is folded under Thinking and asked for once more, and an
// answer that is all deliberation in reasoning voice is folded under Thinking and asked for again
// on the main lane (an answer after the deliberation is split off by the finishing clean-up). Every repair
// shows the discarded text as thinking events, and a better answer replaces the shown one with a "replace"
// event.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/state/message_signals.h"
#include "providers/thinking.h"

namespace sivo::chat {

inline constexpr std::string_view kLoopRecoveryPrompt =
    "Your previous attempt went in circles. First state whether the task is possible and why, then answer in "
    "at most eight lines.\n\nThe request again: {}";
inline constexpr std::string_view kReaskAnswerPrompt =
    "That was your reasoning, not an answer. Reply now with only the answer to the request below, keeping "
    "every "
    "constraint in it exactly as written. Do not check, count or think out loud.\n\nThe request again: {}";
// The reasoning handed back into a recovery call is cut to this many tokens.
inline constexpr uint32_t kRecoveryReasoningTokens = 1200;
// The request repeated in a recovery call keeps this many characters.
inline constexpr size_t kRecoveryRequestChars = 1500;
// Answers shorter than this are folded whole when they loop.
inline constexpr size_t kLoopCutMinChars = 240;

struct ThinkingBudget {
  uint32_t reasoning_budget = 0;
  uint32_t answer_budget = 0;
  bool closed = false;
};

// 0.15 when the read says no deliberation is needed; 1.0 when it is needed or unknown.
float thinking_budget_factor(SignalAnswer needs_deliberation);

// The reasoning and answer limits of a main-lane call with thinking on.
ThinkingBudget compute_thinking_budget(uint32_t prompt_tokens, uint32_t reply_limit,
                                       providers::ThinkingLevel level, float factor);

// max(reply limit, reasoning + answer budget), the sum held to the largest u32.
uint32_t thinking_call_max_tokens(uint32_t reply_limit, const ThinkingBudget& budget);

// The text when its estimate fits `budget` tokens, else its first max(256, 4 x budget) characters.
std::string cut_reasoning_to_budget(std::string_view model, std::string_view text, uint32_t budget);

// True once the reasoning so far has reached the budget.
bool reasoning_budget_spent(std::string_view model, std::string_view reasoning, const ThinkingBudget& budget);

// An answer of 240 or more characters cut back to where its repetition begins; a shorter one whole.
std::string cut_looping_tail(std::string_view answer);

// The request as a recovery call repeats it (1500 characters at most).
std::string recovery_request_text(std::string_view user_text);

// The messages of a recovery call: the turn's messages, an assistant message holding the
// reasoning as "reasoning_content" with empty content, and the user's instruction.
nlohmann::json recovery_messages(const std::vector<nlohmann::json>& turn_messages, std::string reasoning,
                                 std::string instruction);

// What the repairs after the stream need of the call that produced the answer.
using RecoveryEventSend = std::function<boost::asio::awaitable<bool>(const nlohmann::ordered_json& event)>;
// One non-streamed call on the chat lane (thinking off): the messages and max_tokens, with the
// time limit; the cleaned text (reasoning blocks removed) or the failure text.
using RecoveryCall = std::function<boost::asio::awaitable<std::optional<std::string>>(
    nlohmann::json messages, uint32_t max_tokens, std::chrono::seconds limit, std::string& failure)>;

struct LocalLaneServices;
// A non-streamed call to the lane on `port` ("/v1/chat/completions") with thinking off, the prompt
// cache on and the given temperature; the text with reasoning blocks removed, or none with the
// failure text. Empty without an HTTP client.
RecoveryCall lane_recovery_call(const LocalLaneServices& lane, std::string model, uint16_t port,
                                double temperature);

// The answer asked for alone after a thought that spent its budget: the messages asked with, the
// reasoning as the assistant's hidden thought and the instruction to close it and answer, with
// thinking off, max(answer budget, 128) tokens and a 240 s limit. The cleaned text, or none with
// "[ThinkingBudget] forced answer failed: {}" printed.
boost::asio::awaitable<std::optional<std::string>> ask_budgeted_answer(const RecoveryCall& call,
                                                                       const std::vector<nlohmann::json>& messages,
                                                                       std::string reasoning, uint32_t answer_budget);

struct RecoveryInputs {
  std::string model;
  std::string user_text;
  std::vector<nlohmann::json> messages;  // the messages the stream was asked with
  bool main_lane = false;
  bool phone_profile = false;
  std::optional<ThinkingBudget> budget;  // present when thinking was bounded on the main lane
  std::string reasoning;                 // streamed reasoning (cut when the budget closed it)
  bool looped = false;                   // the repeat stop cut the answer
  bool thinking_open = false;
};

struct RecoveryOutcome {
  std::string answer;
  bool replaced = false;       // a "replace" event showed the new answer
  bool forced = false;         // the forced answer was sent as a token event
  bool thinking_open = false;  // a thinking block is still open
};

// Runs the forced answer (after a closed budget with no visible text), the loop recovery and the
// reasoning-voice recovery, in that order, each at most once; every failure keeps the best text
// already held and logs its line.
boost::asio::awaitable<RecoveryOutcome> recover_streamed_answer(const RecoveryInputs& in, std::string answer,
                                                                const RecoveryCall& call,
                                                                const RecoveryEventSend& send);

}  // namespace sivo::chat
