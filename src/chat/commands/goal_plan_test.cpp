// "/goal" end to end on a real state and database: the decomposition asked, the sub-goals kept or
// replaced by the fixed four, the job's task, and the rows that record the goal.
#include "chat/commands/goal_plan.h"

#include <gtest/gtest.h>

#include "chat/commands/slash_commands.h"
#include "core/testing/run_awaitable.h"
#include "db/statement.h"
#include "db/stores/users.h"
#include "server/testing/server_fixtures.h"

namespace sivo::chat {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

std::vector<std::string> descriptions(const std::vector<SubGoal>& goals) {
  std::vector<std::string> out;
  for (const auto& g : goals) out.push_back(g.description);
  return out;
}

TEST(GoalPlan, TheModelsListIsKeptOnlyWhenItCarriesEveryKeyword) {
  EXPECT_EQ(goal_keywords("Build a working Pomodoro timer page with SOUND alerts, v2"),
            (std::vector<std::string>{"pomodoro", "timer", "sound", "alerts"}));
  const std::string reply =
      "Here you go:\n1. Lay out the Pomodoro timer\n2) Add sound alerts\n- Test it\n* \nnot a step";
  EXPECT_EQ(descriptions(parse_sub_goal_list(reply)),
            (std::vector<std::string>{"Lay out the Pomodoro timer", "Add sound alerts", "Test it"}));
  // The whole list marker goes, a nested one included; a line that does not start with one is no
  // step.
  const std::pair<const char*, std::vector<std::string>> markers[] = {
      {"12. Write the tests", {"Write the tests"}},
      {"- * - word", {"word"}},
      {"1. - step", {"step"}},
      {"3)", {}},
      {"*\t", {}},
      {"a. not a step", {}},
  };
  for (const auto& [line, want] : markers) EXPECT_EQ(descriptions(parse_sub_goal_list(line)), want) << line;
  const std::string objective = "build a pomodoro timer with sound alerts";
  EXPECT_EQ(choose_sub_goals(objective, reply).size(), 3u);
  const auto fallback = choose_sub_goals(objective, std::string("1. Lay out a timer\n2. Test it"));
  ASSERT_EQ(fallback.size(), 4u) << "a keyword missing from every sub-goal";
  EXPECT_EQ(fallback[0].description, "Define acceptance criteria for the objective: " + objective);
  EXPECT_EQ(choose_sub_goals(objective, std::nullopt).size(), 4u);
  std::string long_list;
  for (int i = 1; i <= 10; ++i) long_list += std::to_string(i) + ". pomodoro timer sound alerts step\n";
  EXPECT_EQ(choose_sub_goals(objective, long_list).size(), 8u);

  const std::string tip = "a tip calculator";
  const auto tips = choose_sub_goals(tip, std::string("1. Make a page\n2. Add a button"));
  ASSERT_EQ(tips.size(), 4u);
  EXPECT_EQ(tips[2].description,
            "Calculate and display tip amount and total amount; for a $100 bill at 20%, show $20 tip and "
            "$120 total");
  const std::string task = goal_task_text(tip, tips);
  EXPECT_TRUE(
      task.starts_with("GOAL-DRIVEN OPERATOR RUN\nObjective: a tip calculator\n\nSub-goals to verify:\n1. "
                       "Build a self-contained tip calculator web page"));
  EXPECT_NE(
      task.find("Verify the page in a browser with sample inputs and report the HTML artifact path\n\n\nTip "
                "calculator specifics:"),
      std::string::npos);
  EXPECT_NE(goal_task_text("x", {{"one"}}).find("1. one\n\n\nOperator mentality:"), std::string::npos);
}

int64_t count(server::AppState& state, const std::string& sql) {
  auto guard = state.database->lock_database_connection();
  auto st = db::Statement::prepare_cached(guard, sql);
  if (!st || !st->step().value_or(false)) return -1;
  return st->column_int64(0);
}

TEST(GoalPlan, AGoalIsDecomposedLaunchedAndRecorded) {
  server::testing::TempDir dir;
  std::shared_ptr<server::AppState> state =
      server::testing::make_state(server::testing::open_db(dir.file("g.db")));
  RequestContext ctx;
  ctx.account_id = db::get_or_create_user_id(*state->database, "owner").value();
  json asked;
  std::string launched;
  SlashCommandServices services;
  services.decompose_goal = [&](json messages) -> asio::awaitable<std::optional<std::string>> {
    asked = messages;
    co_return std::string("1. Draw the pomodoro timer face\n2. Ring sound alerts at the end");
  };
  services.launch_operator_job = [&](const std::string& task) -> asio::awaitable<Result<uint64_t>> {
    launched = task;
    co_return uint64_t{41};
  };
  const std::string reply =
      sivo::testing::run_awaitable(
          run_chat_slash_command(*state, ctx, "/goal pomodoro timer with sound alerts", services))
          .value_or("");
  EXPECT_EQ(asked[0]["content"],
            "Decompose user goals into short, concrete, verifiable sub-goals. Return only a numbered list.");
  EXPECT_NE(
      asked[1]["content"].get<std::string>().find("\n\nGoal: pomodoro timer with sound alerts\n\nSub-tasks:"),
      std::string::npos);
  EXPECT_NE(
      launched.find("Sub-goals to verify:\n1. Draw the pomodoro timer face\n2. Ring sound alerts at the end"),
      std::string::npos)
      << launched;
  EXPECT_NE(reply.find("| sub-goal 2 | Ring sound alerts at the end |"), std::string::npos) << reply;
  EXPECT_TRUE(reply.ends_with("\n\n[/rarerorid.html?job=41](/rarerorid.html?job=41)")) << reply;

  EXPECT_EQ(count(*state,
                  "SELECT COUNT(*) FROM autonomy_projects WHERE id LIKE 'goal_%_job_41' AND "
                  "json_extract(data, '$.goal.result') = 'operator_job:41' AND "
                  "json_extract(data, '$.sub_goals[1].status') = 'pending'"),
            1);
  EXPECT_EQ(count(*state,
                  "SELECT COUNT(*) FROM autonomy_project_episodes WHERE kind = 'goal_started' AND summary = "
                  "'/goal started Operator job #41: pomodoro timer with sound alerts'"),
            1);
  EXPECT_EQ(count(*state,
                  "SELECT COUNT(*) FROM memory WHERE key = 'goal_operator_job_41' AND agent_id = 'operator' "
                  "AND pinned = 1 AND type = 'episodes' "
                  "AND value = 'Goal-driven Operator job #41: pomodoro timer with sound alerts'"),
            1);
  EXPECT_EQ(count(*state,
                  "SELECT COUNT(*) FROM tasks WHERE name = '/goal: pomodoro timer with sound alerts' AND "
                  "schedule = '@goal' AND enabled = 0"),
            1);
}

}  // namespace
}  // namespace sivo::chat
