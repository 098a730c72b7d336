// The context mode the chat last dispatched operator work with: "max", a manual window, or
// automatic. A run whose window no setting names sizes its compaction budget by it. The node's
// operator state keeps it, so each node follows its own chat.
#pragma once

#include <cstdint>

#include "operator/kernel/transcript_compaction.h"
#include "operator/model/operator_state.h"

namespace sivo::operator_::kernel {

// Publishes the mode of a dispatch (a manual mode carries its count; 0 when none was given).
void publish_chat_context_mode(DispatchedContextMode& kept, CompactionContextMode mode,
                               uint64_t manual_chars);
// The published mode as a budget source without a lane window; automatic until one is published.
CompactionBudgetSource chat_context_mode_value(const DispatchedContextMode& kept);

}  // namespace sivo::operator_::kernel
