// Finishing steps that protect a chat turn against a local model that lets the user down: an
// answer cut off mid-sentence is continued (at most three times), an empty or garbled answer is
// asked for once more and explained in plain words when the retry fails too, and a run of very
// short answers leaves the session a note for its next turn.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/compaction_record.h"

namespace sivo::chat {

inline constexpr uint32_t kMaxContinuations = 3;
// Without a known finish reason, an answer shorter than this is never taken for cut off.
inline constexpr size_t kCutOffMinChars = 240;
inline constexpr std::string_view kContinuePrompt = "Continue from where you stopped.";

inline constexpr std::string_view kNothingUsableText =
    "The model gave me nothing usable for that. Say it again and I will have another go.";
inline constexpr std::string_view kNothingUsableWorkText =
    "The model gave me nothing usable for that, and nothing was changed on disk. Shall I run it as a task "
    "instead?";

inline constexpr std::string_view kLittleProgressNudge =
    "[System] You seem to be making little progress — recent responses have been very short. Consider a "
    "different approach or ask the user for clarification.";
inline constexpr std::string_view kStuckNudge =
    "[System] The last 5 responses produced very little content. The conversation may be stuck. Consider "
    "starting a new approach or asking a different question.";

// Whether an answer was cut off: by the finish reason when it is known ("length"), else by its
// shape (240 or more characters not ending in closing punctuation, a code fence, "</" or "/>").
bool answer_was_cut_off(std::string_view answer, std::optional<bool> finish_was_length);

// One continuation call: the messages and the reply token limit; the text and whether it stopped
// for length (when the engine said), or none when it failed.
struct ContinuationReply {
  std::string text;
  std::optional<bool> finish_was_length;
};
using ContinuationCall =
    std::function<boost::asio::awaitable<std::optional<ContinuationReply>>(nlohmann::json messages)>;
using ContinuationEventSend =
    std::function<boost::asio::awaitable<bool>(const nlohmann::ordered_json& event)>;

struct ContinuationInputs {
  std::vector<nlohmann::json> request_messages;
  std::optional<bool> finish_was_length;  // none when the engine did not say
  bool repetition_stopped = false;
};

// Continues `answer` in place while it looks cut off, at most three times; each continuation sends
// "Continuing... (n/3)" as an info event and its text as a token. The count run.
boost::asio::awaitable<uint32_t> continue_cut_answer(const ContinuationInputs& in, std::string& answer,
                                                     const ContinuationCall& call,
                                                     const ContinuationEventSend& send);

struct LocalLaneServices;
// The conversation whose answer is continued and the chat lane's slot count: on the chat lane the
// call is pinned to the conversation's slot (none for no conversation or a lane of one slot).
struct ContinuationSlot {
  int64_t conversation_id = 0;
  uint32_t slot_count = 1;
};
// The continuation call on the lane that answered: the chat lane's "/v1/chat/completions" on
// `main_lane_port`, pinned to the conversation's slot, or the Ollama server's "/api/chat" when the
// answer's source names one of the Ollama ports; temperature 0.3, `max_tokens` the turn's reply
// limit, 90 s, reasoning blocks stripped. Empty without an HTTP client.
ContinuationCall lane_continuation_call(const LocalLaneServices& lane, std::string model,
                                        std::string_view source, uint32_t max_tokens,
                                        ContinuationSlot slot = {});

// The retry of an answer that cleans to nothing usable (a "[RETRY]" text): the turn's request
// messages once more on the chat lane with thinking off (700 tokens, temperature 0.3, 90 s); the
// cleaned text, or none when the call failed or the retry is unusable too. Logs the outcome.
using RetryCall = std::function<boost::asio::awaitable<std::optional<std::string>>(nlohmann::json messages,
                                                                                   std::string& failure)>;
boost::asio::awaitable<std::optional<std::string>> retry_unusable_answer(
    const std::vector<nlohmann::json>& messages, const RetryCall& call);
// The retry call on the chat lane at `temperature`; empty without an HTTP client.
RetryCall lane_retry_call(const LocalLaneServices& lane, std::string model, double temperature = 0.3);
// True when the answer cleans to nothing usable.
bool answer_is_unusable(std::string_view answer);

// True when the answer reads like a context-overflow error ("context length exceeded", "maximum
// context", "token limit", "too many tokens", any case), even when the model did answer.
bool answer_reports_overflow(std::string_view answer);

// Compacts a session's history after an overflow-looking answer: the semantic compaction first,
// else the oldest whole turns trimmed until the list fits the window's capacity. The cuts go into
// `record` (the conversation's compaction record, when given), so the next load of the history
// replays them. Logs the "[HistoryCut] overflow-compact" line; true when the list changed.
bool compact_history_after_overflow(std::string_view model, std::vector<nlohmann::json>& history,
                                    uint32_t window, context::CompactionRecord* record = nullptr);

// Records the final answer's length (at least 200 for an exact-form request) in the session's
// last five and returns the nudge they call for, if any.
std::optional<std::string> low_content_nudge(std::deque<uint64_t>& recent_lengths, uint64_t answer_bytes,
                                             bool exact_form);

}  // namespace sivo::chat
