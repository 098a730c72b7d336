#include "chat/commands/goal_plan.h"

#include <fmt/format.h>

#include <algorithm>

#include "chat/tools/chat_text_helpers.h"
#include "core/text.h"
#include "core/time.h"
#include "db/memory/memory_entries.h"
#include "db/stores/autonomy_projects.h"
#include "db/stores/scheduled_tasks.h"

namespace sivo::chat {
namespace {

using nlohmann::json;

constexpr size_t kSubGoalsKept = 8;

bool ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_tip_calculator(std::string_view objective) {
  const std::string lower = text::ascii_lower(objective);
  return lower.find("tip") != std::string::npos && lower.find("calculator") != std::string::npos;
}

json sub_goals_json(const std::vector<SubGoal>& sub_goals) {
  json out = json::array();
  for (const SubGoal& g : sub_goals)
    out.push_back(
        {{"description", g.description}, {"status", g.status}, {"tool", nullptr}, {"result", nullptr}});
  return out;
}

}  // namespace

json goal_decomposition_messages(std::string_view objective) {
  return json::array(
      {{{"role", "system"},
        {"content",
         "Decompose user goals into short, concrete, verifiable sub-goals. Return only a numbered list."}},
       {{"role", "user"},
        {"content",
         fmt::format("Break down this goal into concrete, actionable sub-tasks.\nEach sub-task should be a "
                     "SINGLE action.\nOutput a numbered list.\n\nGoal: {}\n\nSub-tasks:",
                     objective)}}});
}

std::vector<std::string> goal_keywords(std::string_view objective) {
  static constexpr std::string_view kGeneric[] = {"build", "make", "create",  "simple", "working",
                                                  "work",  "page", "website", "with",   "that",
                                                  "this",  "goal", "into"};
  std::vector<std::string> out;
  std::string word;
  auto flush = [&] {
    if (word.size() >= 4 && std::find(std::begin(kGeneric), std::end(kGeneric), word) == std::end(kGeneric))
      out.push_back(word);
    word.clear();
  };
  for (char c : objective) {
    if (ascii_alnum(c))
      word += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    else
      flush();
  }
  flush();
  return out;
}

std::vector<SubGoal> parse_sub_goal_list(std::string_view reply) {
  std::vector<SubGoal> out;
  for (std::string_view raw : text::split_lines(reply)) {
    std::string_view line = text::trim(raw);
    if (line.empty()) continue;
    if (!(line.front() >= '0' && line.front() <= '9') && line.front() != '-' && line.front() != '*') continue;
    // The whole marker goes: digits, blanks, bullets and full stops (a nested "- * -" included), and
    // the ")" or ":" of a "2)" or "3:" numbering.
    while (!line.empty() && ((line.front() >= '0' && line.front() <= '9') ||
                             std::string_view(" *-.):").find(line.front()) != std::string_view::npos))
      line.remove_prefix(1);
    const std::string_view description = text::trim(line);
    if (!description.empty()) out.push_back(SubGoal{std::string(description)});
  }
  return out;
}

std::vector<SubGoal> fallback_sub_goals(std::string_view objective) {
  std::vector<SubGoal> goals;
  for (tools::SubGoal& step : tools::default_goal_plan(objective))
    goals.push_back(SubGoal{std::move(step.description), std::move(step.status)});
  return goals;
}

std::vector<SubGoal> choose_sub_goals(std::string_view objective, const std::optional<std::string>& reply) {
  std::vector<SubGoal> parsed = reply ? parse_sub_goal_list(*reply) : std::vector<SubGoal>{};
  if (parsed.empty()) return fallback_sub_goals(objective);
  std::string joined;
  for (const SubGoal& g : parsed) joined += (joined.empty() ? "" : " ") + text::ascii_lower(g.description);
  for (const std::string& keyword : goal_keywords(objective))
    if (joined.find(keyword) == std::string::npos) return fallback_sub_goals(objective);
  if (parsed.size() > kSubGoalsKept) parsed.resize(kSubGoalsKept);
  return parsed;
}

std::string goal_task_text(std::string_view objective, const std::vector<SubGoal>& sub_goals) {
  std::string lines;
  for (size_t i = 0; i < sub_goals.size(); ++i)
    lines += fmt::format("{}{}. {}", i ? "\n" : "", i + 1, sub_goals[i].description);
  const std::string specifics = is_tip_calculator(objective)
                                    ? "\nTip calculator specifics: use bill amount and tip percentage "
                                      "inputs; calculate tip amount and total "
                                      "amount. Do not reinterpret this as hours, time, or hourly-rate "
                                      "calculation. Verify that bill=100 and "
                                      "tip=20 produces tip=20 and total=120.\n"
                                    : "\n";
  return fmt::format(
      "GOAL-DRIVEN OPERATOR RUN\nObjective: {}\n\nSub-goals to verify:\n{}\n\n{}Operator mentality: "
      "decompose -> "
      "execute -> verify -> loop until every acceptance criterion and sub-goal is verified, or the existing "
      "no-progress/budget termination fires. Use the existing Auto-SPEC, persistent run_plan, tool "
      "execution, and "
      "verify gate. Do not stop at a plan; produce the requested artifact or completed outcome and verify it "
      "with "
      "evidence.",
      objective, lines, specifics);
}

json goal_record_json(std::string_view objective, const std::vector<SubGoal>& sub_goals, uint64_t job,
                      std::chrono::system_clock::time_point now) {
  return json{{"id", fmt::format("goal_{}", unix_millis(now))},
              {"description", std::string(objective)},
              {"status", "active"},
              {"priority", 2},
              {"created_at", utc_now_rfc3339(now)},
              {"deadline", nullptr},
              {"sub_goals", sub_goals_json(sub_goals)},
              {"progress_pct", 0},
              {"attempts", 0},
              {"max_attempts", 5},
              {"last_error", nullptr},
              {"result", fmt::format("operator_job:{}", job)},
              {"level", "agent"},
              {"owner", "sivo"}};
}

void record_goal_rows(db::Database& db, const RequestContext& ctx, std::string_view objective,
                      const std::vector<SubGoal>& sub_goals, uint64_t job,
                      std::chrono::system_clock::time_point now, const Clock& clock) {
  const json goal = goal_record_json(objective, sub_goals, job, now);
  const std::string project_id = fmt::format("{}_job_{}", goal["id"].get<std::string>(), job);
  const std::string url = fmt::format("/rarerorid.html?job={}", job);
  const json project = {{"id", project_id},
                        {"name", std::string(objective)},
                        {"mission", std::string(objective)},
                        {"status", "active"},
                        {"progress_pct", 0},
                        {"current_phase", "operator"},
                        {"data",
                         {{"kind", "chat_goal"},
                          {"source", "/goal"},
                          {"goal", goal},
                          {"operator_job_id", job},
                          {"rarerorid_url", url},
                          {"sub_goals", sub_goals_json(sub_goals)},
                          {"auto_execute", true}}}};
  (void)db::upsert_autonomy_project(db, &ctx, project);
  (void)db::insert_autonomy_project_episode(
      db, &ctx, clock, project_id, "goal_started",
      fmt::format("/goal started Operator job #{}: {}", job, objective),
      json{{"source", "/goal"}, {"operator_job_id", job}, {"sub_goals", sub_goals_json(sub_goals)}});
  // A goal's job is an episode of the person's work: the store knows no "goals" type (it would
  // file the entry under facts, which the database's repair at open moves to episodes anyway).
  (void)db::save_memory_entry(db::MemoryAccess{.db = db, .ctx = &ctx, .clock = &clock}, ctx.account_id,
                              "operator", fmt::format("goal_operator_job_{}", job),
                              fmt::format("Goal-driven Operator job #{}: {}", job, objective), "episodes",
                              true);
  const std::string name = "/goal: " + text::utf8_prefix_chars(objective, 80);
  const std::string prompt =
      fmt::format("GOAL_MODE:/goal\noperator_job_id:{}\nworkbench_url:{}\nobjective:{}", job, url, objective);
  const Result<int64_t> task = db::insert_task(db, &ctx, name, "@goal", prompt);
  if (task) (void)db::update_task(db, &ctx, *task, name, "@goal", prompt, false);
}

}  // namespace sivo::chat
