// The shown forms of shared records: defaults and copies of present keys, nulls that must stay
// null, the exact-name lookups of the ledger and the pipeline table, and the scheduled task's
// derived goal mode and status against a fixed clock.
#include "db/stores/shared_records.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace sivo::db {
namespace {

using nlohmann::json;

// 2024-01-01 00:00:00 UTC, the manual clock's start.
constexpr int64_t kRecordsNow = 1704067200;

TEST(SharedRecordViews, SkillShowsNullsAndActiveLifecycle) {
  Skill skill;
  skill.id = "s1";
  skill.name = "summarise";
  skill.triggers = {"sum", "tl;dr"};
  skill.steps = {"read", "write"};
  skill.success_rate = 0.5f;
  const json plain = skill_to_json(skill);
  EXPECT_EQ(plain.size(), 18u);
  EXPECT_EQ(plain["lifecycle_state"], "active");
  EXPECT_TRUE(plain["source_url"].is_null());
  EXPECT_TRUE(plain["pipeline"].is_null());
  EXPECT_EQ(plain["triggers"], json::array({"sum", "tl;dr"}));
  EXPECT_DOUBLE_EQ(plain["success_rate"].get<double>(), 0.5);

  skill.lifecycle_state = "archived";
  skill.pipeline = "code";
  skill.success_rate = std::numeric_limits<float>::quiet_NaN();
  const json shaped = skill_to_json(skill);
  EXPECT_EQ(shaped["lifecycle_state"], "archived");
  EXPECT_EQ(shaped["pipeline"], "code");
  EXPECT_TRUE(shaped["success_rate"].is_null());
}

TEST(SharedRecordViews, ConnectionDefaultsCopiesAndDropsUnknownKeys) {
  ManualClock clock;
  const json empty = connection_to_json(json::object(), clock);
  EXPECT_EQ(empty, (json{{"id", 0},
                         {"platform", "custom"},
                         {"account_name", "Unnamed"},
                         {"credential_key", ""},
                         {"permissions", json::object()},
                         {"config", json::object()},
                         {"status", "needs_config"},
                         {"last_error", nullptr},
                         {"last_used", nullptr},
                         {"is_sivo_own", false},
                         {"created_at", kRecordsNow},
                         {"updated_at", kRecordsNow}}));

  const json stored = {{"id", 7},
                       {"status", nullptr},
                       {"platform", "telegram"},
                       {"secret_token", "x"},
                       {"created_at", "2020"}};
  const json shown = connection_to_json(stored, clock);
  EXPECT_TRUE(shown["status"].is_null());
  EXPECT_EQ(shown["platform"], "telegram");
  EXPECT_EQ(shown["created_at"], "2020");
  EXPECT_EQ(shown["updated_at"], kRecordsNow);
  EXPECT_FALSE(shown.contains("secret_token"));
  EXPECT_EQ(shown.size(), 12u);
}

TEST(SharedRecordViews, HelperTrialNamesAndLedgerFilter) {
  EXPECT_EQ(helper_kind_name(HelperKind::Router), "router");
  EXPECT_EQ(helper_kind_name(HelperKind::Memory), "memory");
  EXPECT_EQ(verdict_name(TrialVerdict::EarnsItsPlace), "earns_its_place");
  EXPECT_EQ(verdict_name(TrialVerdict::DoesNotEarnItsPlace), "does_not_earn_its_place");
  EXPECT_EQ(verdict_name(TrialVerdict::Inconclusive), "inconclusive");

  const std::vector<LedgerEntry> ledger = {
      {"tools", TrialVerdict::EarnsItsPlace, "faster", "set-a", 10},
      {"Tools", TrialVerdict::Inconclusive, "case differs", "set-b", 11},
      {"router", TrialVerdict::DoesNotEarnItsPlace, "no gain", "set-c", 12},
      {"tools", TrialVerdict::Inconclusive, "noisy", "set-d", 13},
  };
  const auto tools = ledger_entries_for_work_class(ledger, HelperKind::Tools);
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0], (json{{"work_class", "tools"},
                            {"verdict", "earns_its_place"},
                            {"reason", "faster"},
                            {"held_out_set_id", "set-a"},
                            {"recorded_at", 10}}));
  EXPECT_EQ(tools[1]["held_out_set_id"], "set-d");
  EXPECT_TRUE(ledger_entries_for_work_class(ledger, HelperKind::Memory).empty());

  const LanguagePilot pilot{"translator", {"de", "ja"}, 20, 11, 15, 99};
  const json shown = serialize_language_pilot(pilot);
  EXPECT_EQ(shown.size(), 6u);
  EXPECT_EQ(shown["languages"], json::array({"de", "ja"}));
  EXPECT_EQ(shown["pilot_successes"], 15);
}

TEST(SharedRecordViews, ReusableFilterDropsOnlyBooleanFalse) {
  const json assets =
      json::array({json{{"n", 1}, {"reusable", false}}, json{{"n", 2}}, json{{"n", 3}, {"reusable", "false"}},
                   json{{"n", 4}, {"reusable", 0}}, json{{"n", 5}, {"reusable", nullptr}},
                   json{{"n", 6}, {"reusable", true}}});
  const json kept = skip_unreusable_assets(assets);
  std::vector<int> numbers;
  for (const auto& asset : kept) numbers.push_back(asset["n"].get<int>());
  EXPECT_EQ(numbers, (std::vector<int>{2, 3, 4, 5, 6}));
  EXPECT_TRUE(skip_unreusable_assets(json::object()).empty());
}

TEST(SharedRecordViews, SwarmPipelineTableAndJobView) {
  const auto table = swarm_pipelines();
  ASSERT_EQ(table.size(), 5u);
  EXPECT_EQ(table[0].name, "code_project");
  EXPECT_EQ(table[0].number, 4);
  EXPECT_TRUE(table[0].steps[1].flag);
  EXPECT_FALSE(table[0].steps[0].note.has_value());

  const struct {
    const char* pipeline;
    size_t total_steps;
  } cases[] = {{"code_project", 4},   {"quick_code", 2},   {"research", 2}, {"operator", 1},
               {"operator_build", 1}, {"Code_Project", 0}, {"", 0}};
  for (const auto& c : cases) {
    SwarmJob job;
    job.pipeline = c.pipeline;
    EXPECT_EQ(serialize_swarm_job(job)["total_steps"], c.total_steps) << c.pipeline;
  }

  SwarmJob job;
  job.id = -3;
  job.pipeline = "quick_code";
  job.prompt = "write a parser";
  job.status = "queued";
  job.created_at = "1700000000";
  json view = serialize_swarm_job(job);
  EXPECT_EQ(view["id"], -3);
  EXPECT_EQ(view["events"], json::array());
  EXPECT_EQ(view["goal"], "write a parser");
  EXPECT_EQ(view["description"], "write a parser");
  EXPECT_EQ(view["account_id"], 1);  // the owner's unless a creator says otherwise
  EXPECT_EQ(view.size(), 12u);
  job.events.push_back({"coder", "start", "go", "1700000001"});
  view = serialize_swarm_job(job);
  EXPECT_EQ(view["events"][0],
            (json{{"agent", "coder"}, {"event_type", "start"}, {"data", "go"}, {"timestamp", "1700000001"}}));
}

TEST(SharedRecordViews, ScheduledTaskDefaultsAndGoalMode) {
  ManualClock clock;
  const json empty = scheduled_task_to_json(json::object(), clock);
  EXPECT_EQ(empty, (json{{"id", nullptr},
                         {"name", "Task"},
                         {"schedule", ""},
                         {"cron_expression", ""},
                         {"task_prompt", ""},
                         {"enabled", true},
                         {"last_run_at", nullptr},
                         {"last_run", nullptr},
                         {"last_status", "scheduled"},
                         {"initiative_enabled", true},
                         {"platforms", json::array()},
                         {"goal_mode", false},
                         {"kind", "task"},
                         {"tags", json::array()}}));

  const struct {
    json task;
    bool goal;
  } cases[] = {
      {{{"schedule", "@goal"}}, true},
      {{{"schedule", "@goal"}, {"goal_mode", false}}, false},
      {{{"schedule", "0 9 * * *"}, {"goal_mode", true}}, true},
      {{{"task_prompt", "do it GOAL_MODE:/goal now"}}, true},
      {{{"task_prompt", json::array({"GOAL_MODE:/goal"})}}, false},
      {{{"cron_expression", "@goal"}}, true},
      {{{"schedule", "@GOAL"}}, false},
  };
  for (const auto& c : cases) {
    const json view = scheduled_task_to_json(c.task, clock);
    EXPECT_EQ(view["goal_mode"], c.goal) << c.task.dump();
    EXPECT_EQ(view["kind"], c.goal ? "goal" : "task") << c.task.dump();
    EXPECT_EQ(view["tags"], c.goal ? json::array({"goal"}) : json::array()) << c.task.dump();
  }

  // A schedule that is present but not text hides the cron expression.
  const json odd = scheduled_task_to_json({{"schedule", 5}, {"cron_expression", "0 9 * * *"}}, clock);
  EXPECT_EQ(odd["schedule"], "");
  EXPECT_EQ(odd["cron_expression"], "");
  const json cron = scheduled_task_to_json({{"cron_expression", "0 9 * * *"}, {"created_at", "x"}}, clock);
  EXPECT_EQ(cron["schedule"], "0 9 * * *");
  EXPECT_FALSE(cron.contains("created_at"));
}

TEST(SharedRecordViews, ScheduledTaskMissedStatus) {
  ManualClock clock;  // 2024-01-01T00:00:00Z
  const struct {
    json task;
    json status;
  } cases[] = {
      {{{"schedule", "once:2023-12-31T22:00:00Z"}}, "missed"},
      {{{"schedule", "once:2023-12-31 22:00:00+00:00"}}, "missed"},
      {{{"schedule", "once:2024-01-01T00:59:59+02:00"}}, "missed"},     // 22:59:59 UTC
      {{{"schedule", "once:2024-01-01T01:00:00+02:00"}}, "scheduled"},  // exactly an hour ago
      {{{"schedule", "once:2023-12-31T23:30:00Z"}}, "scheduled"},
      {{{"schedule", "once:2024-01-02T00:00:00Z"}}, "scheduled"},
      {{{"schedule", "once:yesterday"}}, "scheduled"},
      {{{"schedule", "once: 2023-12-31T22:00:00Z"}}, "scheduled"},  // the rest is not trimmed
      {{{"schedule", "once:2023-12-31T22:00:00Z"}, {"last_run", "2023-12-31 22:00:01"}}, "scheduled"},
      {{{"schedule", "once:2023-12-31T22:00:00Z"}, {"last_run_at", "2023-12-31 22:00:01"}}, "missed"},
      {{{"schedule", "once:2023-12-31T22:00:00Z"}, {"last_status", nullptr}}, nullptr},
      {{{"schedule", "once:2023-12-31T22:00:00Z"}, {"last_status", "ok"}}, "ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scheduled_task_to_json(c.task, clock)["last_status"], c.status) << c.task.dump();
  }
  const json ran = scheduled_task_to_json({{"last_run", "t1"}}, clock);
  EXPECT_EQ(ran["last_run_at"], "t1");
  const json both = scheduled_task_to_json({{"last_run", "t1"}, {"last_run_at", "t2"}}, clock);
  EXPECT_EQ(both["last_run_at"], "t2");
  EXPECT_EQ(both["last_run"], "t1");
}

}  // namespace
}  // namespace sivo::db
