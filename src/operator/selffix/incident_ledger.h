// The self-fix side of the incident ledger: which incidents wait for a repair, the moves of a row
// through promoted, fixing, blocked and closed, the notes on rows no repair was tried for, and the
// switches of self-fix. Recording an incident is db::record_incident (db/stores/incidents.h).
// Every operation takes the writer connection for its statements; none raises an error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.h"
#include "db/database.h"

namespace sivo::operator_::selffix {

struct IncidentRow {
  std::string id;
  std::string kind;
  std::string severity;
  std::string fingerprint;
  std::optional<std::string> trace_ref;
  int64_t occurrences = 0;
  std::string summary;
  std::optional<std::string> suggested_task;
};

// The result of one self-fix run.
struct SelfFixOutcome {
  std::string message;
  std::vector<std::string> changed_files;
  bool proven = false;
};

int64_t ledger_now_ms();

// Open rows, newest update first, at most 200.
std::vector<IncidentRow> list_open(db::Database& db);
// Promoted or fixing rows with fewer attempts than `max_attempts` (none below 1), at most 200.
std::vector<IncidentRow> list_self_fix_pending(db::Database& db, int64_t max_attempts);
// open -> promoted with the task id; the rows changed (0 when no longer open), or the error.
Result<int64_t> mark_promoted(db::Database& db, std::string_view id, std::string_view task_id);
void mark_fixing(db::Database& db, std::string_view id);
bool may_attempt_self_fix(db::Database& db, std::string_view id, int64_t max_attempts);
// Books a failed attempt (blocking the row once its attempts reach the limit); the failed outcome.
SelfFixOutcome record_failed_attempt(db::Database& db, std::string_view id, int64_t max_attempts,
                                     const std::string& reason, std::vector<std::string> changed_files);
// Keeps why no repair was tried in close_reason. The row keeps its status and its updated_at, so
// a row nothing can reproduce does not move ahead of the others on every pass.
void note_not_attempted(db::Database& db, std::string_view id, std::string_view reason);
Status close_incident(db::Database& db, std::string_view id, std::string_view reason);

// A switch is on for "1", "true", "on" or "yes" (trimmed, any case); unset or anything else is off.
bool is_self_fix_enabled(const Env& env);
bool self_fix_switches(const Env& env);  // SIVO_SELF_FIX_ENABLED and then SIVO_SELF_FIX_SELF_MODIFY
bool is_p3_gate_enabled(const Env& env);
// SIVO_SELF_FIX_OCCUR_THRESHOLD; 3 when unset, not a number or below 1.
int64_t self_fix_occurrence_threshold(const Env& env);

}  // namespace sivo::operator_::selffix
