// What "/goal" makes of an objective: its sub-goals (the model's numbered list when it keeps every
// keyword of the objective, else a fixed four), the task the operator job receives, and the rows
// that record the goal (its goal record inside an autonomy project, the project's first episode,
// a pinned memory, and a disabled task row).
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/request_context.h"
#include "core/time.h"

namespace sivo::db {
class Database;
}

namespace sivo::chat {

struct SubGoal {
  std::string description;
  std::string status = "pending";
};

// The system and user messages of the decomposition call.
nlohmann::json goal_decomposition_messages(std::string_view objective);
// The objective's words (ASCII letters and digits) of 4 characters or more, lower-cased, without
// the generic words of a request.
std::vector<std::string> goal_keywords(std::string_view objective);
// The reply's list lines (starting with a digit, or with "-" or "*"), marker and number removed.
std::vector<SubGoal> parse_sub_goal_list(std::string_view reply);
// The four fixed sub-goals (a tip calculator's own for such an objective).
std::vector<SubGoal> fallback_sub_goals(std::string_view objective);
// The parsed list (8 at most) when it is not empty and carries every keyword; else the fallback.
std::vector<SubGoal> choose_sub_goals(std::string_view objective, const std::optional<std::string>& reply);
// The operator job's task.
std::string goal_task_text(std::string_view objective, const std::vector<SubGoal>& sub_goals);

// The goal record (level "agent", owner "sivo", result "operator_job:<job>") as stored.
nlohmann::json goal_record_json(std::string_view objective, const std::vector<SubGoal>& sub_goals,
                                uint64_t job, std::chrono::system_clock::time_point now);
// Writes the project, its episode, the pinned memory and the disabled task row; failures are
// ignored (blocking). The memory store is used on `clock` (the node's).
void record_goal_rows(db::Database& db, const RequestContext& ctx, std::string_view objective,
                      const std::vector<SubGoal>& sub_goals, uint64_t job,
                      std::chrono::system_clock::time_point now, const Clock& clock);

}  // namespace sivo::chat
