// The sizing steps of a local request in the chat session: the context window a turn may use
// (merged with a second model's window when the session names one) and the answer token
// allowance, scaled by the prompt's size, a size level and a ratio.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "lanes/context_window.h"

namespace sivo::chat {

struct TurnWindowRecord {
  std::string source;  // where the backend's window was learned
  bool backend_known = false;
  uint32_t backend_window = 0;
  bool merged = false;  // a second model's window was merged in
  uint32_t desired = 0;
  uint32_t theoretical = 0;
  uint32_t planned = 0;
  uint32_t in_force = 0;
};

// The lanes' resolution as a turn's record (the planned window is the desired one).
TurnWindowRecord turn_window_record(const lanes::ContextWindowResolution& r);

// B's windows, limited by B's live backend window when known, never below A's; B's source.
TurnWindowRecord merge_turn_windows(const TurnWindowRecord& a, const TurnWindowRecord& b);

// Resolves one model's window (the caller binds the lanes' resolution to its state and settings).
using ContextWindowResolver = std::function<lanes::ContextWindowResolution(std::string_view model)>;

TurnWindowRecord resolve_turn_context_window(std::string_view model,
                                             std::optional<std::string_view> second_model,
                                             const ContextWindowResolver& resolve);

struct AnswerAllowance {
  std::string text;
  uint32_t allowance = 0;
  uint32_t requested = 0;
  bool flag = false;
};

// The "max_tokens" of a local answer: capped by the prompt's size, scaled by the size level
// (0..3: a quarter to all) and the ratio (0.1..1.0); at least 96.
AnswerAllowance plan_answer_allowance(uint32_t prompt_tokens, uint32_t requested, uint8_t size_level,
                                      float ratio);

}  // namespace sivo::chat
