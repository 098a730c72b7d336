// The acceptance gate of a completion: held only for a verified change of a task with planned
// subgoals, at most three refusals in a run, and a refusal that names what is still open.
#include "operator/execute/acceptance_gate.h"

#include <gtest/gtest.h>

#include "core/testing/run_awaitable.h"
#include "core/testing/temp_dir.h"
#include "db/testing/db_fixtures.h"
#include "operator/testing/scripted_execute_ports.h"

namespace sivo::operator_::execute {
namespace {

using nlohmann::json;

struct AcceptanceGateFixture : ::testing::Test {
  sivo::testing::TempDir dir;
  std::shared_ptr<db::Database> db = db::testing::open_or_die(dir.file("t.db"));
  int reviews = 0;
  std::string verdict = R"({"satisfied":[2]})";
  std::function<boost::asio::awaitable<Result<json>>(json)> reviewer =
      [this](json body) -> boost::asio::awaitable<Result<json>> {
    ++reviews;
    EXPECT_EQ(body["_telemetry_phase"], "manager_accept");
    co_return json{{"message", {{"content", verdict}}}};
  };
  void plan(const std::string& hash) {
    RequestRead read;
    MapEnv env;
    auto planner = [](json) -> boost::asio::awaitable<Result<json>> {
      co_return json{{"message",
                      {{"content", R"({"objective":"fix calc","subgoals":[{"title":"edit","check":"diff"},)"
                                   R"({"title":"test","check":"pytest passes"}]})"}}}};
    };
    sivo::operator_::testing::ScriptedPhaseModel scripted(planner);
    sivo::testing::run_awaitable(build_goal_tree(*db, hash, "fix calc.py", "m", read, env, scripted));
  }
  std::optional<AcceptanceRefusal> hold(const std::string& hash, bool verified, bool unavailable,
                                        uint32_t& refusals) {
    sivo::operator_::testing::ScriptedPhaseModel scripted(reviewer);
    return sivo::testing::run_awaitable(
        hold_acceptance_gate(*db, AcceptanceInputs{hash, "fix calc.py", "m", {"calc.py"}, "fixed"}, verified,
                             unavailable, refusals, scripted));
  }
};

TEST_F(AcceptanceGateFixture, AnOpenSubgoalRefusesAndTheMetOneCloses) {
  plan("h1");
  uint32_t refusals = 0;
  auto refused = hold("h1", true, false, refusals);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refusals, 1u);
  EXPECT_EQ(reviews, 1);
  EXPECT_NE(refused->message.find("NOT DONE — 1/2 planned subgoals"), std::string::npos) << refused->message;
  EXPECT_NE(refused->message.find("  1. edit"), std::string::npos) << refused->message;
  EXPECT_EQ(refused->label, "Acceptance gate: 1/2 subgoals still open — continuing.");
  EXPECT_EQ(db::testing::query_int(*db,
                                   "SELECT COUNT(*) FROM goal_nodes WHERE task_hash='h1' AND "
                                   "kind='task' AND status='done' AND title='test'"),
            1);

  verdict = R"({"satisfied":[1]})";
  EXPECT_FALSE(hold("h1", true, false, refusals)) << "every subgoal met lets the completion through";
  EXPECT_EQ(refusals, 1u);
}

TEST_F(AcceptanceGateFixture, TheReviewIsSkippedWhereItDoesNotApply) {
  plan("h1");
  struct Case {
    const char* what;
    std::string hash;
    bool verified;
    bool unavailable;
    uint32_t refusals;
  };
  const std::vector<Case> cases = {
      {"not verified", "h1", false, false, 0},
      {"verification could not run", "h1", true, true, 0},
      {"three refusals already", "h1", true, false, kMaxAcceptanceRefusals},
      {"no planned subgoals", "other", true, false, 0},
  };
  for (const auto& c : cases) {
    uint32_t refusals = c.refusals;
    EXPECT_FALSE(hold(c.hash, c.verified, c.unavailable, refusals)) << c.what;
    EXPECT_EQ(refusals, c.refusals) << c.what;
  }
  EXPECT_EQ(reviews, 0);
  uint32_t refusals = kMaxAcceptanceRefusals - 1;
  EXPECT_TRUE(hold("h1", true, false, refusals)) << "the third refusal is still held";
  EXPECT_EQ(refusals, kMaxAcceptanceRefusals);
}

TEST_F(AcceptanceGateFixture, AReviewThatFailsLetsTheCompletionThrough) {
  plan("h1");
  reviewer = [this](json) -> boost::asio::awaitable<Result<json>> {
    ++reviews;
    co_return fail("the lane is down");
  };
  uint32_t refusals = 0;
  EXPECT_FALSE(hold("h1", true, false, refusals));
  EXPECT_EQ(reviews, 1);
  EXPECT_EQ(refusals, 0u);
}

}  // namespace
}  // namespace sivo::operator_::execute
