// Cascade compression: the fallback shrinker of a message list close to filling its window, in
// five stages of growing severity (clear old tool outputs, truncate long old replies, merge
// neighbours of one role, fold old turns into a structured handoff, emergency trim to the last
// four), each entered only while the usage ratio stays above its threshold.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

#include "context/context_budget.h"
#include "context/token_estimate.h"

namespace sivo::context {

// What the cascade keeps between calls; the node owns one, so two nodes keep their own.
struct CascadeState {
  // Consecutive calls that ended above 0.95 of the usable window.
  std::atomic<uint64_t> emergency_streak{0};
};

// Changes `messages` in place; works on a copy of `budget`. After three emergency trims in a row
// (counted in `state`) it stands back (emergency trims that keep failing only destroy context),
// but only while the pressure stays above 0.95: once the list fits again the streak resets and the
// cascade runs.
void compress_conversation(std::string_view model, MessageList& messages, const ContextBudget& budget,
                           CascadeState& state);

// The stages on their own (each without its ratio test), in cascade order.
void clear_old_tool_outputs(MessageList& messages);
void truncate_old_replies(MessageList& messages);
void merge_neighbours(MessageList& messages);
void fold_old_turns(MessageList& messages);
void emergency_trim(MessageList& messages);

}  // namespace sivo::context
