// The task's durable resume state as an earlier run left it: read when a run starts, before the
// run claims the row and saves its own first checkpoint over it, so what the earlier run found
// (its status, findings, plan and notes) reaches the work this run does.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sivo::db {
class Database;
}

namespace sivo::operator_ {

struct PriorResumeState {
  std::string status;
  std::string phase;
  std::string findings;
  std::string plan;
  std::string notes;
};

// The saved row for the key (missing texts read as empty); none when there is no row.
std::optional<PriorResumeState> load_prior_resume_state(db::Database& db, std::string_view resume_key);

// A saved state a later run takes up: not cancelled, and something in its findings, plan or
// notes besides white space.
bool prior_state_worth_resuming(const PriorResumeState& state);

}  // namespace sivo::operator_
