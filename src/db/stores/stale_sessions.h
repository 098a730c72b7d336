// The stale operator sessions of this device: running or queued rows whose last sign of progress
// (their newest event, else their own creation) is older than the progress gap. One pass selects
// and interrupts them in one transaction, so a failure part-way leaves every row as it was.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "db/database.h"
#include "db/stores/operator_sessions.h"

namespace sivo::db {

inline constexpr std::string_view kReaperUpdateSummary =
    "Operator interrupted by the stale-slot reaper: the run emitted no progress for the configured gap, so "
    "the "
    "backend freed the slot.";

// Marks the stale sessions of the device (or 'local') interrupted; the rows it marked.
Result<std::vector<InterruptedSession>> reap_stale_operator_sessions(Database& db, std::string_view device_id,
                                                                     uint64_t gap_secs);

}  // namespace sivo::db
