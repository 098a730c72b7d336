// Restart resume of checkpointed operator runs: at start the rows a stopped process left active
// become "interrupted", the few recent ones that have not finished are chosen, and each is claimed
// with a lease before it is queued again, so two nodes on one database never queue the same run
// and a claim left by a dead process expires.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/database.h"

namespace sivo::db {

struct ResumeCandidate {
  std::string task_hash;
  std::optional<int64_t> conversation_id;
  std::string task;
  int64_t resume_attempts = 0;
  std::string updated_at;
  std::string session_id;
};

// At most 3 candidates, fewer than 2 attempts, updated within 1800 s, a claim lasting 900 s.
inline constexpr int64_t kMaxResumeCandidates = 3;
inline constexpr int64_t kMaxResumeAttempts = 2;
inline constexpr int64_t kResumeWindowSecs = 1800;
inline constexpr int64_t kResumeLeaseSecs = 900;

// Rows 'active' or 'running' become 'interrupted'; the (phase, iterations, task) of those rows.
struct InterruptedResumeRow {
  std::string phase;
  int64_t iterations = 0;
  std::string task;
};
std::vector<InterruptedResumeRow> interrupt_active_resume_states(Database& db);

// The rows to queue again, newest first: interrupted (or resuming with an expired lease), under the
// attempt limit, recent, with a task that is not blank. Rows whose run has already finished (its
// session ended, or a session of its conversation ended after it) are deleted and left out; the
// first 60 characters of each such task are put in `finished`.
std::vector<ResumeCandidate> select_resume_candidates(Database& db,
                                                      std::vector<std::string>* finished = nullptr);

// Claims the row while it is still interrupted (or resuming with an expired lease): one more
// attempt, 'resuming', a lease of 900 s. False when another claim won or the row changed.
bool claim_resume_candidate(Database& db, const std::string& task_hash);

// The conversation's account, or the owner when it has none (a run belongs to the account of
// the conversation it reports to).
int64_t conversation_account(Database& db, std::optional<int64_t> conversation_id);

// The stored continuous mandates of every account: rows whose key begins "continuous_mandate_"
// and whose value is not blank, each with the account it is stored under, newest first.
struct StoredMandate {
  int64_t account_id = 0;
  std::string key;
  std::string value;
};
std::vector<StoredMandate> list_stored_mandates(Database& db);

}  // namespace sivo::db
