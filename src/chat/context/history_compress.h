// Pressure-driven shortening of a chat history before the fit: bulky old tool and assistant
// messages are cut to their head and tail above 0.8 of the usable window, and older turns are
// folded into one summary message above 0.9. The last six messages and the last two user
// messages are never touched.
#pragma once

#include <string>
#include <string_view>

#include "context/context_budget.h"
#include "context/token_estimate.h"

namespace sivo::chat {

// The marker put between the head and the tail of a shortened message.
inline constexpr std::string_view kTruncatedMarker =
    "\n...\n[truncated, showing first and last portions]\n...\n";

// One message's text: JSON is re-indented first; above 200 bytes it becomes its first 100
// characters, the marker and its last 50 characters.
std::string shorten_bulky_text(std::string_view content);

// `plan.prompt_tokens` must hold the list's estimate; the list is changed in place.
void cascade_compress_history(context::MessageList& messages, const context::ContextBudget& plan);

}  // namespace sivo::chat
