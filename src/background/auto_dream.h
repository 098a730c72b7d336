// The daily memory review ("AutoDream"): after enough chat sessions and at most once a day, a
// model reads the account's memories as a numbered list and names the stale or contradicted ones;
// the entries it names by a shown number are deleted by row id, pinned entries never.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/request_context.h"
#include "core/result.h"
#include "core/time.h"
#include "db/database.h"

namespace sivo::background {

inline constexpr int64_t kAutoDreamGapSeconds = 86400;
inline constexpr uint64_t kAutoDreamSessions = 5;
inline constexpr size_t kAutoDreamListed = 100;

// The model call: system and user message and the reply's token allowance in, reply text or the
// failure out.
using AutoDreamAsk = std::function<Result<std::string>(const std::string& system, const std::string& user,
                                                       uint32_t max_tokens)>;

struct AutoDreamOutcome {
  bool ran = false;  // the model was asked, or there was nothing to review
  int64_t deleted = 0;
};

// One attempt for the account of `ctx` at the time of `clock` (the node's), when a chat slot is free; the
// owner's settings "last_dream_consolidation" and "sessions_since_consolidation" gate it and are
// reset once it finishes.
AutoDreamOutcome run_auto_dream(db::Database& db, const RequestContext& ctx, const Clock& clock,
                                bool chat_slot_free, const AutoDreamAsk& ask);

}  // namespace sivo::background
