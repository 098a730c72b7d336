// The durable checkpoint of one operator task, one row per task hash: loaded when a run of the
// task starts, claimed by that run's session, saved as it works and cleared when it ends. A late
// save of an attempt whose session has already finished is dropped so it cannot bring the task
// back.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "db/database.h"

namespace sivo::db {

inline constexpr size_t kResumeTaskChars = 2000;
inline constexpr size_t kResumeTextChars = 8000;  // findings, plan and notes each

struct ResumeCheckpoint {
  std::optional<int64_t> conversation_id;
  std::string task_hash;
  std::string session_id;
  std::string task;
  std::string phase;
  std::string findings;
  std::string plan;
  uint32_t iterations = 0;
  std::string notes;
  std::string status;  // blank: "running"
};

// {task_hash, conversation_id (null when unset), task, phase, findings, plan, iterations, notes,
// status, created_at, updated_at, session_id}; nothing for a blank hash, no row or a failed query.
std::optional<nlohmann::ordered_json> load_operator_resume_state(Database& db, std::string_view task_hash);
// Passes the row (made "active" when new) to the session and drops any restart lease; a blank
// hash or session does nothing, an error is ignored.
void claim_operator_resume_state(Database& db, std::string_view task_hash, std::string_view session_id);
// Writes the checkpoint (texts cut with their marker; an empty session keeps the row's owner).
Status save_operator_resume_state(Database& db, const ResumeCheckpoint& checkpoint);
Status clear_operator_resume_state(Database& db, std::string_view task_hash);

}  // namespace sivo::db
