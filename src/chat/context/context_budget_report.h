// The budget report of a message list (how its tokens split into included, summarized and
// dropped chunks against the usable window) and its JSON form for the context-plan readers.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "context/context_ledger.h"

namespace sivo::chat {

using ContextBudgetReport = context::ContextLedger;

// total_tokens, retained_tokens, effective_budget_tokens, over_budget, stable_tokens,
// volatile_tokens, cacheable_tokens, stable_prefix_hash (null when none), chunk_count,
// include_count, summarize_count, drop_count, warnings, in that order.
nlohmann::ordered_json serialize_context_budget(const ContextBudgetReport& report);

}  // namespace sivo::chat
