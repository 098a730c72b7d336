#include "autonomy/goals.h"

#include <fmt/format.h>

#include <charconv>
#include <limits>
#include <string_view>

#include "core/json.h"

namespace sivo::autonomy {
namespace {

using nlohmann::json;

nlohmann::ordered_json optional_text(const std::optional<std::string>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

bool read_text(const json& object, const char* key, std::string& out) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Absent or null gives none; another type fails.
bool read_optional_text(const json& object, const char* key, std::optional<std::string>& out) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

template <class T>
bool read_unsigned(const json& object, const char* key, T& out) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number_unsigned()) return false;
  const uint64_t v = it->get<uint64_t>();
  if (v > std::numeric_limits<T>::max()) return false;
  out = static_cast<T>(v);
  return true;
}

}  // namespace

Goal new_goal_record(std::string description, uint8_t priority, int64_t now_ms) {
  Goal goal;
  const int64_t ms = std::max<int64_t>(0, now_ms);
  goal.id = fmt::format("goal_{}", ms);
  goal.description = std::move(description);
  goal.status = "active";
  goal.priority = priority;
  goal.created_at = std::to_string(ms / 1000);
  return goal;
}

nlohmann::ordered_json write_goal(const Goal& goal) {
  nlohmann::ordered_json subs = nlohmann::ordered_json::array();
  for (const auto& sub : goal.sub_goals) {
    nlohmann::ordered_json s;
    s["description"] = sub.description;
    s["status"] = sub.status;
    s["tool"] = optional_text(sub.tool);
    s["result"] = optional_text(sub.result);
    subs.push_back(std::move(s));
  }
  nlohmann::ordered_json out;
  out["id"] = goal.id;
  out["description"] = goal.description;
  out["status"] = goal.status;
  out["priority"] = goal.priority;
  out["created_at"] = goal.created_at;
  out["deadline"] = optional_text(goal.deadline);
  out["sub_goals"] = std::move(subs);
  out["progress_pct"] = goal.progress_pct;
  out["attempts"] = goal.attempts;
  out["max_attempts"] = goal.max_attempts;
  out["last_error"] = optional_text(goal.last_error);
  out["result"] = optional_text(goal.result);
  out["level"] = goal.level;
  out["owner"] = optional_text(goal.owner);
  return out;
}

json serialize_goal(const Goal& goal) { return parse_json(write_goal(goal).dump()).value(); }

Result<std::vector<Goal>> parse_goal_list(const json& list) {
  if (!list.is_array()) return fail("goals: not a list");
  std::vector<Goal> goals;
  for (const auto& item : list) {
    Goal goal;
    const auto subs = item.is_object() ? item.find("sub_goals") : item.end();
    const bool ok =
        item.is_object() && read_text(item, "id", goal.id) &&
        read_text(item, "description", goal.description) && read_text(item, "status", goal.status) &&
        read_unsigned(item, "priority", goal.priority) && read_text(item, "created_at", goal.created_at) &&
        read_optional_text(item, "deadline", goal.deadline) && subs != item.end() && subs->is_array() &&
        read_unsigned(item, "progress_pct", goal.progress_pct) &&
        read_unsigned(item, "attempts", goal.attempts) &&
        read_unsigned(item, "max_attempts", goal.max_attempts) &&
        read_optional_text(item, "last_error", goal.last_error) &&
        read_optional_text(item, "result", goal.result) && read_text(item, "level", goal.level) &&
        read_optional_text(item, "owner", goal.owner);
    if (!ok) return fail("goals: a goal does not read");
    for (const auto& s : *subs) {
      SubGoal sub;
      if (!s.is_object() || !read_text(s, "description", sub.description) ||
          !read_text(s, "status", sub.status) || !read_optional_text(s, "tool", sub.tool) ||
          !read_optional_text(s, "result", sub.result))
        return fail("goals: a sub-goal does not read");
      goal.sub_goals.push_back(std::move(sub));
    }
    goals.push_back(std::move(goal));
  }
  return goals;
}

bool goal_survives_cleanup(const Goal& goal) { return goal.status == "active" && goal.progress_pct > 0; }

GoalReview review_active_goals(std::vector<Goal>& goals, int64_t now_secs) {
  constexpr int64_t kStalledAfterSecs = 86400;
  GoalReview review;
  for (auto& goal : goals) {
    if (goal.status != "active") continue;
    int64_t created = now_secs;
    if (std::string_view id = goal.id; id.starts_with("goal_")) {
      id.remove_prefix(5);
      int64_t millis = 0;
      const auto [end, error] = std::from_chars(id.data(), id.data() + id.size(), millis);
      if (error == std::errc() && end == id.data() + id.size() && !id.empty()) created = millis / 1000;
    }
    if (goal.progress_pct != 0 || now_secs - created < kStalledAfterSecs) {
      review.lines.push_back(
          fmt::format("[Autonomy] Active goal: {} ({}%)", goal.description, goal.progress_pct));
      continue;
    }
    goal.status = "cancelled";
    goal.last_error = "Auto-cancelled: no progress after 24h";
    review.lines.push_back(fmt::format("[Autonomy] Auto-cancelled stale goal: {}", goal.description));
    ++review.cancelled;
  }
  return review;
}

}  // namespace sivo::autonomy
