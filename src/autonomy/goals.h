// Goals an account hands to the assistant, kept as one JSON list under the account's settings key
// `goals`: the Goal and SubGoal records with their JSON forms, the constructor of a new goal, the
// strict reader of the stored list, and the cleanup rule.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace sivo::autonomy {

struct SubGoal {
  std::string description;
  std::string status;
  std::optional<std::string> tool;
  std::optional<std::string> result;
};

struct Goal {
  std::string id;
  std::string description;
  std::string status;
  uint8_t priority = 3;
  std::string created_at;  // Unix seconds in decimal
  std::optional<std::string> deadline;
  std::vector<SubGoal> sub_goals;
  uint8_t progress_pct = 0;
  uint32_t attempts = 0;
  uint32_t max_attempts = 5;
  std::optional<std::string> last_error;
  std::optional<std::string> result;
  std::string level = "personal";
  std::optional<std::string> owner;
};

// An active goal at 0 %: "goal_<unix ms>", created now, 5 attempts allowed.
Goal new_goal_record(std::string description, uint8_t priority, int64_t now_ms);
// The generic JSON value (keys in name order when written).
nlohmann::json serialize_goal(const Goal& goal);
// The stored form with the fields in their declared order.
nlohmann::ordered_json write_goal(const Goal& goal);
// All or nothing: a missing required field or a value of the wrong type fails the list.
Result<std::vector<Goal>> parse_goal_list(const nlohmann::json& list);
// Kept by the cleanup: exactly "active" and past 0 %.
bool goal_survives_cleanup(const Goal& goal);

// The daemon's review of the goals that are exactly "active": one that is still at 0 % a day or
// more after its creation (the Unix milliseconds its "goal_" id carries; an id without them is
// taken as made now, so it is never cancelled) becomes "cancelled" with the reason in
// `last_error`; every other is reported with its progress. The log lines in list order and how
// many were cancelled.
struct GoalReview {
  std::vector<std::string> lines;
  size_t cancelled = 0;
};
GoalReview review_active_goals(std::vector<Goal>& goals, int64_t now_secs);

}  // namespace sivo::autonomy
