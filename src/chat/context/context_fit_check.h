// Running the general context fitter for a chat turn and telling the caller whether the list
// changed. A list that cannot fit is refused with the fitter's message: it is never sent cut.
#pragma once

#include <string_view>

#include "chat/state/context_checkpoints.h"
#include "context/context_budget.h"
#include "context/token_estimate.h"
#include "core/result.h"

namespace sivo::chat {

// True when the fitter dropped turns (the message count changed); false when everything fit.
// The error carries the refusal text when the prompt cannot fit (the list is left as it came).
Result<bool> fit_context_changed(std::string_view model, context::MessageList& messages,
                                 context::ContextBudget& plan, ContextCheckpoint& checkpoint);

}  // namespace sivo::chat
