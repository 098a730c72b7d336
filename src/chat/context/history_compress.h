// Pressure-driven shortening of a chat history before the fit: bulky old tool and assistant
// messages are cut to their head and tail above 0.8 of the usable window, and older turns are
// folded into one summary message above 0.9. The last six messages and the last two user
// messages are never touched.
#pragma once

#include <string>
#include <string_view>

#include "context/cascade_compress.h"
#include "context/context_budget.h"
#include "context/token_estimate.h"

namespace sivo::chat {

// The head-and-tail cut of the shrinker, which this policy uses.
using context::kTruncatedMarker;
using context::shorten_bulky_text;

// `plan.prompt_tokens` must hold the list's estimate; the list is changed in place.
void cascade_compress_history(context::MessageList& messages, const context::ContextBudget& plan);

}  // namespace sivo::chat
