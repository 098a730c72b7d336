// The fixed vocabularies every comparison of a run's status word goes through: whether a run has
// ended, the job status a result gives, the word shown for a status, and the human words for an
// outcome. A run's own status is free text; nothing compares it directly.
#pragma once

#include <string>
#include <string_view>

#include "operator/run/operator_result.h"

namespace sivo::operator_ {

// One of done, complete, completed, partial, error, failed, timeout, incomplete, cancelled,
// canceled, interrupted, aborted, stopped (ASCII case ignored, nothing trimmed).
bool is_terminal_run_status(std::string_view status);
// The word as given when it is terminal; otherwise "error".
std::string terminal_status_or_error(std::string_view status);
// "done", "partial", "failed", "cancelled" or "interrupted".
std::string job_status_from_result(const OperatorResult& result);
// The display word: trimmed, lower-cased, "_" as "-", with the known synonyms folded.
std::string canonical_job_status(std::string_view status);
// What the person reads about an outcome ("done", "stopped", "partly done", ...).
std::string run_outcome_words(const OperatorResult& result);
// A copy whose status is "done" when it ended partly done with changed files and its summary
// reports a code task verified after its changes; any other status is kept.
OperatorResult promote_verified_code_task(OperatorResult result);

}  // namespace sivo::operator_
