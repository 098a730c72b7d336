// The figures a server-sent-events chat turn reports about its answer: the reply allowance from
// the window and the prompt, the "usage" event of a local and of a provider answer, its tokens
// per second, and the "Reading the conversation…" progress lines of a long prompt read.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <utility>

#include "lanes/context_window.h"

namespace sivo::chat {

// W − P − share (share = ⌊W × 0.15⌋ below 65,536 tokens, ⌊W × 0.12⌋ from there), each step
// stopping at 0, raised to `reserve` (the plan's reply reserve) when below it.
uint32_t reply_token_allowance(uint32_t window, uint32_t prompt_tokens, uint32_t reserve);

// `tokens` per second of generation time with one digit after the point, at least "0.1". The
// generation time leaves out the time to the first token when one was recorded and what remains
// is at least 250 ms; a time of 0 counts as 1 ms.
std::string speed_tps_text(uint64_t tokens, std::optional<uint64_t> ttft_ms, uint64_t time_ms);

// What every usage event carries about the window and the prompt.
struct TurnWindowFigures {
  lanes::ContextWindowResolution window;
  uint32_t prompt_tokens = 0;
};

// The local engine's usage event: no `tokens`, no `speed_tps`; `ttft_ms` is the total when no
// visible text was recorded.
nlohmann::json local_usage_event(const TurnWindowFigures& figures, const std::string& model,
                                 std::optional<uint64_t> ttft_ms, uint64_t time_ms,
                                 std::optional<uint64_t> engine_prompt_n);

// A provider's usage event: `tokens` at least 1; `speed_tps` as text when streamed, null for a
// whole answer (whose `ttft_ms` equals `time_ms`).
nlohmann::json provider_usage_event(const TurnWindowFigures& figures, const std::string& model,
                                    uint64_t tokens, std::optional<uint64_t> ttft_ms, uint64_t time_ms,
                                    bool streamed);

// The {processed, total} of a streamed record's "prompt_progress" object (the chat lane's progress
// through the prompt); none when there is no such object or either figure is not an unsigned number.
std::optional<std::pair<uint64_t, uint64_t>> prompt_progress_of(const nlohmann::json& record);

// The prompt-read progress of one stream: a line when the percent moved by 5 or more since the
// last one sent, or reached 100 from below.
class PromptProgress {
 public:
  // The "response_status" text to send for {processed, total}, or none.
  std::optional<std::string> update(uint64_t processed, uint64_t total);

 private:
  uint64_t last_sent_ = 0;
};

}  // namespace sivo::chat
