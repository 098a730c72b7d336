// Fitting a message list into its model's window by dropping whole old turns from the far end
// of the history: the limit the window allows, turns and tool-call partners, the trim itself, the
// constraints put back after a cut, and the outcome with its log line. A prompt that cannot fit
// is reported as such; it is never cut into silently.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "context/compaction_record.h"
#include "context/context_budget.h"
#include "context/token_estimate.h"

namespace sivo::context {

// A text of the current turn that must survive any cut (with the role it came from).
struct TurnConstraint {
  std::string text;
  std::string role;
};

struct FitsOutcome {
  uint32_t prompt_tokens = 0;
};
struct TrimmedOutcome {
  std::vector<std::string> left_out_keys;
  size_t left_out_count = 0;
  uint32_t prompt_tokens = 0;
};
// The messages and the record are left as they came in: a prompt that cannot fit is refused by
// the caller with `message`, never sent cut short.
struct CannotFitOutcome {
  uint32_t prompt_tokens = 0;
  uint32_t limit = 0;
  uint32_t required = 0;
  std::string message;
};
using FitOutcome = std::variant<FitsOutcome, TrimmedOutcome, CannotFitOutcome>;

// The text every caller shows or logs when a prompt cannot fit.
std::string cannot_fit_message(uint32_t prompt_tokens, uint32_t limit, const ContextBudget& budget,
                               size_t messages, size_t dropped_turns);

// The largest estimated prompt the window allows: window - reply room - the safety margin on the
// estimated (not measured) part of the prompt, counted up to what the window can hold. Measured
// blocks count only when `measured` is given.
uint32_t content_token_budget(std::string_view model, const MessageList& messages,
                              const ContextBudget& budget, const MeasuredBlockCache* measured = nullptr);
// Message positions per turn: everything before the live (last) user message, system messages
// left out, each user message opening a turn.
std::vector<std::vector<size_t>> group_turns(const MessageList& messages);
// The tool caller and its answers that must leave together with the message at `position`.
std::vector<size_t> related_tool_messages(const MessageList& messages, size_t position);
size_t trim_history_to_budget(std::string_view model, MessageList& messages, uint32_t target,
                              CompactionRecord* record = nullptr);
// Fits (nothing changed), Trimmed (whole old turns dropped, constraints put back), or CannotFit
// (nothing changed; also when the reply room leaves no room at all).
FitOutcome fit_context(std::string_view model, MessageList& messages, ContextBudget& budget,
                       CompactionRecord* record = nullptr,
                       const std::vector<TurnConstraint>* constraints = nullptr);

}  // namespace sivo::context
