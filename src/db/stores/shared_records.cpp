#include "db/stores/shared_records.h"

#include <cmath>
#include <limits>

#include "core/json.h"

namespace sivo::db {
namespace {

using nlohmann::json;

json text_or_null(const std::optional<std::string>& value) { return value ? json(*value) : json(nullptr); }

json event_to_json(const SwarmEvent& event) {
  return json{{"agent", event.agent},
              {"event_type", event.event_type},
              {"data", event.data},
              {"timestamp", event.timestamp}};
}

// The member when the object has the key (whatever its value, null included), else `fallback`.
json member_or(const json& object, const char* key, json fallback) {
  if (!object.is_object()) return fallback;
  auto it = object.find(key);
  return it == object.end() ? std::move(fallback) : *it;
}

bool has_key(const json& object, const char* key) { return object.is_object() && object.contains(key); }

// True for "once:" followed by a date-time more than an hour before now. The date and time may
// be separated by a space as well as by "T".
bool one_time_task_missed(std::string_view schedule, int64_t now_unix) {
  constexpr std::string_view kOnce = "once:";
  if (!schedule.starts_with(kOnce)) return false;
  std::string moment(schedule.substr(kOnce.size()));
  if (moment.size() > 10 && moment[10] == ' ') moment[10] = 'T';
  const auto due = parse_rfc3339_unix(moment);
  return due && *due < now_unix - 3600;
}

}  // namespace

nlohmann::ordered_json skill_to_json(const Skill& skill) {
  return nlohmann::ordered_json{
      {"id", skill.id},
      {"name", skill.name},
      {"display_name", skill.display_name},
      {"description", skill.description},
      {"triggers", skill.triggers},
      {"pipeline", text_or_null(skill.pipeline)},
      {"enabled", skill.enabled},
      {"builtin", skill.builtin},
      {"steps", skill.steps},
      {"usage_count", skill.usage_count},
      // The rate in the shortest form that reads back as the same 32-bit float ("0.9", not its
      // double's exact digits).
      {"success_rate", std::isfinite(skill.success_rate)
                           ? nlohmann::ordered_json(float_for_json(skill.success_rate))
                           : nlohmann::ordered_json(nullptr)},
      {"source_url", text_or_null(skill.source_url)},
      {"source_type", text_or_null(skill.source_type)},
      {"import_status", text_or_null(skill.import_status)},
      {"trust_level", text_or_null(skill.trust_level)},
      {"lifecycle_state", skill.lifecycle_state.empty() ? std::string("active") : skill.lifecycle_state},
      {"view_count", skill.view_count},
      {"patch_count", skill.patch_count}};
}

std::string skill_document_text(const Skill& skill) {
  return skill_to_json(skill).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

json connection_to_json(const json& stored, const Clock& clock) {
  const int64_t now = unix_seconds(clock.system_now());
  return json{{"id", member_or(stored, "id", 0)},
              {"platform", member_or(stored, "platform", "custom")},
              {"account_name", member_or(stored, "account_name", "Unnamed")},
              {"credential_key", member_or(stored, "credential_key", "")},
              {"permissions", member_or(stored, "permissions", json::object())},
              {"config", member_or(stored, "config", json::object())},
              {"status", member_or(stored, "status", "needs_config")},
              {"last_error", member_or(stored, "last_error", nullptr)},
              {"last_used", member_or(stored, "last_used", nullptr)},
              {"is_sivo_own", member_or(stored, "is_sivo_own", false)},
              {"created_at", member_or(stored, "created_at", now)},
              {"updated_at", member_or(stored, "updated_at", now)}};
}

std::string_view helper_kind_name(HelperKind work_class) {
  switch (work_class) {
    case HelperKind::Router:
      return "router";
    case HelperKind::Tools:
      return "tools";
    case HelperKind::Agentic:
      return "agentic";
    case HelperKind::Memory:
      return "memory";
  }
  return "router";
}

std::string_view verdict_name(TrialVerdict verdict) {
  switch (verdict) {
    case TrialVerdict::EarnsItsPlace:
      return "earns_its_place";
    case TrialVerdict::DoesNotEarnItsPlace:
      return "does_not_earn_its_place";
    case TrialVerdict::Inconclusive:
      return "inconclusive";
  }
  return "inconclusive";
}

std::optional<TrialVerdict> parse_verdict_name(std::string_view name) {
  for (const TrialVerdict v :
       {TrialVerdict::EarnsItsPlace, TrialVerdict::DoesNotEarnItsPlace, TrialVerdict::Inconclusive})
    if (verdict_name(v) == name) return v;
  return std::nullopt;
}

json serialize_language_pilot(const LanguagePilot& pilot) {
  return json{{"helper", pilot.helper},
              {"languages", pilot.languages},
              {"tasks_measured", pilot.tasks_measured},
              {"baseline_successes", pilot.baseline_successes},
              {"pilot_successes", pilot.pilot_successes},
              {"recorded_at", pilot.recorded_at}};
}

std::vector<json> ledger_entries_for_work_class(const std::vector<LedgerEntry>& entries,
                                                HelperKind work_class) {
  const std::string_view name = helper_kind_name(work_class);
  std::vector<json> out;
  for (const auto& entry : entries) {
    if (entry.work_class != name) continue;
    out.push_back(json{{"work_class", entry.work_class},
                       {"verdict", verdict_name(entry.verdict)},
                       {"reason", entry.reason},
                       {"held_out_set_id", entry.held_out_set_id},
                       {"recorded_at", entry.recorded_at}});
  }
  return out;
}

json skip_unreusable_assets(const json& assets) {
  json out = json::array();
  if (!assets.is_array()) return out;
  for (const auto& asset : assets) {
    if (asset.is_object()) {
      auto it = asset.find("reusable");
      if (it != asset.end() && it->is_boolean() && !it->get<bool>()) continue;
    }
    out.push_back(asset);
  }
  return out;
}

std::vector<SwarmPipeline> swarm_pipelines() {
  return {
      {"code_project",
       {{"planner", {}, false}, {"coder", {}, true}, {"tester", {}, false}, {"reviewer", {}, false}},
       4},
      {"quick_code", {{"coder", {}, true}, {"tester", {}, false}}, 2},
      {"research", {{"researcher", {}, false}, {"summarizer", {}, false}}, 0},
      {"operator", {{"operator", {}, false}}, 0},
      {"operator_build", {{"operator", {}, false}}, 0},
  };
}

json swarm_job_to_json(const SwarmJob& job) {
  json events = json::array();
  for (const auto& event : job.events) events.push_back(event_to_json(event));
  return json{{"id", job.id},
              {"pipeline", job.pipeline},
              {"prompt", job.prompt},
              {"status", job.status},
              {"current_step", job.current_step},
              {"fix_cycles", job.fix_cycles},
              {"created_at", job.created_at},
              {"events", std::move(events)},
              {"account_id", job.account_id}};
}

std::optional<SwarmJob> swarm_job_from_json(const json& value) {
  if (!value.is_object()) return std::nullopt;
  auto text = [&](const json& object, const char* key, std::string& out) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  auto id = value.find("id");
  auto step = value.find("current_step");
  auto cycles = value.find("fix_cycles");
  auto events = value.find("events");
  if (id == value.end() || !id->is_number_integer()) return std::nullopt;
  if (step == value.end() || !step->is_number_unsigned()) return std::nullopt;
  if (cycles == value.end() || !cycles->is_number_unsigned() ||
      cycles->get<uint64_t>() > std::numeric_limits<uint32_t>::max())
    return std::nullopt;
  if (events == value.end() || !events->is_array()) return std::nullopt;
  SwarmJob job;
  job.id = id->get<int64_t>();
  job.current_step = step->get<uint64_t>();
  job.fix_cycles = cycles->get<uint32_t>();
  if (auto account = value.find("account_id"); account != value.end()) {
    if (!account->is_number_integer()) return std::nullopt;
    job.account_id = account->get<int64_t>();
  }
  if (!text(value, "pipeline", job.pipeline) || !text(value, "prompt", job.prompt) ||
      !text(value, "status", job.status) || !text(value, "created_at", job.created_at))
    return std::nullopt;
  for (const auto& e : *events) {
    SwarmEvent event;
    if (!e.is_object() || !text(e, "agent", event.agent) || !text(e, "event_type", event.event_type) ||
        !text(e, "data", event.data) || !text(e, "timestamp", event.timestamp))
      return std::nullopt;
    job.events.push_back(std::move(event));
  }
  return job;
}

json serialize_swarm_job(const SwarmJob& job) {
  size_t total_steps = 0;
  for (const auto& pipeline : swarm_pipelines()) {
    if (pipeline.name == job.pipeline) {
      total_steps = pipeline.steps.size();
      break;
    }
  }
  json view = swarm_job_to_json(job);
  view["goal"] = job.prompt;
  view["description"] = job.prompt;
  view["total_steps"] = total_steps;
  return view;
}

json scheduled_task_to_json(json task, const Clock& clock) {
  if (!task.is_object()) task = json::object();
  const int64_t now = unix_seconds(clock.system_now());

  // `schedule` decides when present, even when it is not text; `cron_expression` only stands in
  // for a missing one.
  std::string schedule;
  if (auto it = task.find("schedule"); it != task.end()) {
    if (it->is_string()) schedule = it->get<std::string>();
  } else if (auto cron = task.find("cron_expression"); cron != task.end() && cron->is_string()) {
    schedule = cron->get<std::string>();
  }

  json prompt = member_or(task, "task_prompt", "");
  bool goal_mode = false;
  if (auto it = task.find("goal_mode"); it != task.end() && it->is_boolean()) {
    goal_mode = it->get<bool>();
  } else if (schedule == "@goal") {
    goal_mode = true;
  } else if (prompt.is_string() &&
             prompt.get_ref<const std::string&>().find("GOAL_MODE:/goal") != std::string::npos) {
    goal_mode = true;
  }

  json status;
  if (has_key(task, "last_status")) {
    status = task["last_status"];
  } else if (has_key(task, "last_run") && !task["last_run"].is_null()) {
    status = "scheduled";
  } else {
    status = one_time_task_missed(schedule, now) ? "missed" : "scheduled";
  }

  json last_run = member_or(task, "last_run", nullptr);
  json last_run_at = has_key(task, "last_run_at") ? task["last_run_at"] : last_run;
  return json{{"id", member_or(task, "id", nullptr)},
              {"name", member_or(task, "name", "Task")},
              {"schedule", schedule},
              {"cron_expression", schedule},
              {"task_prompt", std::move(prompt)},
              {"enabled", member_or(task, "enabled", true)},
              {"last_run_at", std::move(last_run_at)},
              {"last_run", std::move(last_run)},
              {"last_status", std::move(status)},
              {"initiative_enabled", member_or(task, "initiative_enabled", true)},
              {"platforms", member_or(task, "platforms", json::array())},
              {"goal_mode", goal_mode},
              {"kind", goal_mode ? "goal" : "task"},
              {"tags", goal_mode ? json::array({"goal"}) : json::array()}};
}

}  // namespace sivo::db
