// Direct answers from a local llama-server: the retrying non-streamed request
// (`answer_with_local_llama`), the forced visible answer after hidden thinking ran out of room
// (`close_hidden_thinking`), the prompt-cache switch, the merge of a directive into a message
// list, and the token estimates these use.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "chat/local/local_fetch.h"
#include "core/result.h"
#include "lanes/engine_client.h"

namespace sivo::chat {

// Added to the request from the second attempt on (123 characters).
inline constexpr std::string_view kRetryDirective =
    "Answer directly from your own knowledge. No tools are available: do not emit tool calls, function "
    "calls, or search queries.";

// The user turn that closes hidden thinking (293 characters).
inline constexpr std::string_view kCloseThinkingInstruction =
    "The hidden thinking budget is complete. Close the thought now and answer the latest user request "
    "visibly. Preserve the latest user's exact answer-format constraint, including any instruction to "
    "answer with only a code, value, JSON, or a fixed number of words. Do not continue hidden reasoning.";

// The clean-up a finished local answer gets before it is judged; an empty function is the reply
// clean-up (`clean_model_answer`: think blocks, template tokens, garbled output and the like).
using AnswerCleaner = std::function<std::string(std::string_view)>;

// True for a cleaned answer that stands for no answer at all.
bool is_retry_answer(std::string_view answer);

// How long a request to the gated port waits for its turn on the engine: within the attempt's own
// time limit (a side read, a repair, a background question), or as long as a chat turn waits (a
// request a person or an outside client is waiting on, which would rather be late than refused).
enum class TurnWait { within_time_limit, like_chat_turn };

struct DirectRequest {
  std::string url;                    // a llama-server chat-completions URL on loopback
  uint16_t port = 0;                  // the lane port the URL stands for; 0: the URL's own port
  nlohmann::json body;                // "model", "messages" and options
  uint32_t attempts = 1;              // 0 counts as 1
  std::chrono::seconds timeout{180};  // per attempt
  AnswerCleaner clean;
  // When set, receives the engine's counts of the answer that was used.
  lanes::EngineUsage* usage = nullptr;
  TurnWait turn_wait = TurnWait::within_time_limit;
  // Asked while the turn is awaited: true ends the wait (the caller was cancelled or left).
  std::function<bool()> gone;
};

// The first usable answer of up to `attempts` tries, or the last attempt's failure text. A try to
// the port `reach.gated` guards holds its turn on the engine from before it is sent until its
// answer is read (`turn_wait` says how long it waits for it; a wait that ends without the turn
// fails the call). Pauses attempt x 250 ms between tries (none after a reply that was all
// reasoning: the next try goes out at once with thinking off).
boost::asio::awaitable<Result<std::string>> answer_with_local_llama(const LocalReach& reach,
                                                                    DirectRequest request);

struct CloseThinkingRequest {
  std::string url;
  std::string model;
  nlohmann::json messages = nlohmann::json::array();  // the list sent so far
  std::string reasoning;                              // streamed so far
  uint32_t thinking_allowance = 0;                    // tokens
  uint32_t max_tokens = 0;
  double temperature = 0.0;
  AnswerCleaner clean;
};

// One attempt (240 s) asking the model to close its thought and answer visibly.
boost::asio::awaitable<Result<std::string>> close_hidden_thinking(const LocalReach& reach,
                                                                  CloseThinkingRequest request);

// The whole text when its estimate fits the allowance; else its last 256 characters (allowance of
// 64 or less) or allowance x 4 characters.
std::string tail_within_token_budget(std::string_view model, std::string_view text, uint32_t allowance);

// 0 for a blank text, else the model's token estimate of it.
uint32_t estimate_tokens_unless_blank(std::string_view model, std::string_view text);

// Sets "cache_prompt": true unless the body already has the key (whatever its value).
void enable_prompt_cache(nlohmann::json& body);

// Appends `text` (after a blank line) to the latest user message; without one to a leading system
// message; otherwise inserts a system message at the front. A content that is not a non-blank
// string is replaced by the text.
void merge_into_system_message(nlohmann::json& messages, std::string_view text);

}  // namespace sivo::chat
