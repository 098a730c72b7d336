// The goal tree of a code task: the manager's answer read (prose around one object, at most six
// subgoals, blank titles dropped, the condition under its other keys), the tree written once per
// task, the switch and the small task that skip the plan, and a second run that asks nothing.
#include "operator/execute/goal_tree.h"

#include <gtest/gtest.h>

#include "core/log.h"
#include "core/testing/run_awaitable.h"
#include "core/testing/temp_dir.h"
#include "db/testing/db_fixtures.h"
#include "operator/run/build_support.h"
#include "operator/testing/scripted_execute_ports.h"

namespace sivo::operator_::execute {
namespace {

using nlohmann::json;

TEST(GoalTree, TheManagerAnswerIsReadFromItsObject) {
  auto plan = read_manager_plan(R"(Sure! {"objective":" x ","subgoals":[]} Hope that helps.)");
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->objective, "x");
  EXPECT_TRUE(plan->subgoals.empty());

  json many = json::array();
  for (int i = 0; i < 8; ++i)
    many.push_back({{"title", i == 1 ? " " : "step " + std::to_string(i)}, {"success", "ok"}});
  plan = read_manager_plan(json{{"subgoals", many}}.dump());
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->subgoals.size(), 5u) << "six read, the blank one dropped";
  EXPECT_EQ(plan->subgoals[1].title, "step 2");
  EXPECT_EQ(plan->subgoals[1].success, "ok");
  plan = read_manager_plan(
      R"({"subgoals":[{"title":"a","success_condition":7,"success":"not read"},{"title":"b","check":" c "}]})");
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->subgoals.size(), 2u);
  EXPECT_EQ(plan->subgoals[0].success, "") << "a present condition that holds no text is empty";
  EXPECT_EQ(plan->subgoals[1].success, "c");
  EXPECT_FALSE(read_manager_plan("no json here"));
  EXPECT_FALSE(read_manager_plan(R"({"objective":"","subgoals":[{"title":""}]})"));
}

struct GoalTreeFixture : ::testing::Test {
  sivo::testing::TempDir dir;
  std::shared_ptr<db::Database> db = db::testing::open_or_die(dir.file("t.db"));
  MapEnv env;
  RequestRead read;
  int calls = 0;
  std::string answer = R"({"objective":"fix calc","subgoals":[{"title":"read","success_condition":"seen"},)"
                       R"({"title":"edit","check":"pytest passes"}]})";
  std::function<boost::asio::awaitable<Result<json>>(json)> model =
      [this](json body) -> boost::asio::awaitable<Result<json>> {
    ++calls;
    EXPECT_EQ(body["_telemetry_phase"], "manager_plan");
    co_return json{{"message", {{"role", "assistant"}, {"content", answer}}}};
  };
  void build() {
    sivo::operator_::testing::ScriptedPhaseModel scripted(model);
    sivo::testing::run_awaitable(build_goal_tree(*db, "h1", "fix calc.py", "m", read, env, scripted));
  }
  int64_t rows(const std::string& where) {
    return db::testing::query_int(*db, "SELECT COUNT(*) FROM goal_nodes WHERE task_hash='h1' AND " + where);
  }
};

TEST_F(GoalTreeFixture, TheManagerPlanBecomesTheTreeOnce) {
  build();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(rows("kind='objective' AND title='fix calc' AND id LIKE 'obj-%'"), 1);
  EXPECT_EQ(rows("kind='task' AND id LIKE 'sg-%'"), 2);
  EXPECT_EQ(rows("kind='task' AND priority=1 AND success_criteria='pytest passes'"), 1);
  EXPECT_EQ(count_goal_tasks(*db, "h1"), (std::pair<int64_t, int64_t>{2, 2}));
  build();
  EXPECT_EQ(calls, 1) << "a tree with task nodes is kept and no model is asked";
  EXPECT_EQ(count_goal_tasks(*db, "  "), (std::pair<int64_t, int64_t>{0, 0}));
}

TEST_F(GoalTreeFixture, TheSwitchAndASmallTaskLeaveTheRootAlone) {
  struct Case {
    const char* setting;
    const char* how_much;
    int expected_calls;
  };
  const Case cases[] = {{" off ", "", 0}, {"OFF", "", 1}, {nullptr, "small", 0}};
  for (const auto& c : cases) {
    {
      auto guard = db->lock_database_connection();
      db::testing::exec_ok(guard.get(), "DELETE FROM goal_nodes");
    }
    calls = 0;
    env = MapEnv{};
    if (c.setting) env.set("SIVO_MANAGER_GOAL_TREE", c.setting);
    read.how_much = c.how_much;
    build();
    EXPECT_EQ(calls, c.expected_calls) << (c.setting ? c.setting : c.how_much);
    EXPECT_EQ(rows("kind='objective'"), 1) << "the root is always there";
  }
}

// The root stores the request masked, both the one made before the plan and the one a plan
// without an objective puts in its place; a root that cannot be stored says so on standard error.
TEST_F(GoalTreeFixture, TheStoredRootNeverHoldsTheRequestsKey) {
  const std::string request = "fix calc.py, token abcdefghij0123456789ABCDEFGHijkl";
  struct Case {
    const char* what;
    std::string answer;
  };
  const Case cases[] = {{"no plan", "I cannot plan that."},
                        {"a plan without an objective", R"({"subgoals":[{"title":"edit","check":"ok"}]})"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      auto guard = db->lock_database_connection();
      db::testing::exec_ok(guard.get(), "DELETE FROM goal_nodes");
    }
    answer = c.answer;
    sivo::operator_::testing::ScriptedPhaseModel scripted(model);
    sivo::testing::run_awaitable(build_goal_tree(*db, "h1", request, "m", read, env, scripted));
    EXPECT_EQ(rows("kind='objective' AND title='fix calc.py, token ****'"), 1);
    EXPECT_EQ(rows("title LIKE '%abcdefghij0123456789%' OR objective LIKE '%abcdefghij0123456789%'"), 0);
  }

  {
    auto guard = db->lock_database_connection();
    db::testing::exec_ok(guard.get(), "DROP TABLE goal_nodes");
  }
  log::Capture lines;
  ensure_goal_root(*db, "h2", "x");
  EXPECT_TRUE(lines.contains(log::Stream::out, "[ledger] ensure_root failed for h2: ")) << "on standard output, as its sibling lines";
}

TEST_F(GoalTreeFixture, AFailedOrEmptyAnswerKeepsTheRootFromTheRequest) {
  answer = "I cannot plan that.";
  build();
  EXPECT_EQ(rows("kind='objective' AND title='fix calc.py'"), 1);
  EXPECT_EQ(rows("kind='task'"), 0);
}

}  // namespace
}  // namespace sivo::operator_::execute

namespace sivo::operator_::execute {
namespace {

TEST(GoalAcceptance, TheVerdictNamesNumbersOrNumberTexts) {
  EXPECT_EQ(read_acceptance_verdict(R"(ok {"satisfied":[1," 3 ",-1,"x",2.5],"unmet":[]} )"),
            (std::vector<uint64_t>{1, 3}));
  EXPECT_TRUE(read_acceptance_verdict("no verdict").empty());
  EXPECT_TRUE(read_acceptance_verdict(R"({"unmet":[1]})").empty());
}

TEST_F(GoalTreeFixture, TheAcceptanceReviewClosesWhatTheEvidenceMeetsAndNamesTheRest) {
  // Two subgoals whose titles contain each other: closing "read" must not close "read again".
  answer =
      R"({"objective":"fix calc","subgoals":[{"title":"read again","check":"x"},{"title":"read","check":"y"}]})";
  build();
  std::string reviewed;
  auto reviewer = [&](nlohmann::json body) -> boost::asio::awaitable<Result<nlohmann::json>> {
    reviewed = body["messages"][0]["content"];
    EXPECT_EQ(body["_telemetry_phase"], "manager_accept");
    co_return nlohmann::json{{"message", {{"content", R"({"satisfied":[2]})"}}}};
  };
  sivo::operator_::testing::ScriptedPhaseModel scripted_reviewer(reviewer);
  const auto refusal = sivo::testing::run_awaitable(review_acceptance(
      *db, AcceptanceInputs{"h1", "fix calc.py", "m", {"calc.py"}, "done"}, scripted_reviewer));
  ASSERT_TRUE(refusal);
  EXPECT_EQ(*refusal,
            "NOT DONE — 1/2 planned subgoals are not yet satisfied by the evidence. Finish these before "
            "task_complete "
            "(do the work, then mark them met with evidence):\n  1. read again");
  EXPECT_NE(reviewed.find("1. read again (check: x)\n2. read (check: y)"), std::string::npos) << reviewed;
  EXPECT_NE(reviewed.find("Files changed: {\"calc.py\"}"), std::string::npos);
  EXPECT_EQ(rows("kind='task' AND status='done'"), 1);
  EXPECT_EQ(rows("kind='task' AND status='done' AND title='read'"), 1);

  auto all = [&](nlohmann::json) -> boost::asio::awaitable<Result<nlohmann::json>> {
    co_return nlohmann::json{{"message", {{"content", R"({"satisfied":[1]})"}}}};
  };
  sivo::operator_::testing::ScriptedPhaseModel scripted_all(all);
  EXPECT_FALSE(sivo::testing::run_awaitable(
      review_acceptance(*db, AcceptanceInputs{"h1", "fix calc.py", "m", {}, ""}, scripted_all)));
  EXPECT_EQ(rows("kind='task' AND status='done'"), 2);
}

}  // namespace
}  // namespace sivo::operator_::execute
