#include "autonomy/goals.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sivo::autonomy {
namespace {

constexpr int64_t kNow = 1'700'000'000;

Goal goal_of(std::string id, std::string status, uint8_t progress) {
  Goal goal;
  goal.id = std::move(id);
  goal.description = "goal " + goal.id;
  goal.status = std::move(status);
  goal.progress_pct = progress;
  return goal;
}

std::string ms_ago(int64_t secs) { return "goal_" + std::to_string((kNow - secs) * 1000); }

TEST(GoalReview, CancelsOnlyActiveGoalsStillAtZeroADayAfterTheirCreation) {
  struct Case {
    std::string id;
    std::string status;
    uint8_t progress;
    std::string after;  // the status after the review
    std::string line;   // the log line, empty for none
  };
  const std::vector<Case> cases = {
      {ms_ago(2 * 86400), "active", 0, "cancelled",
       "[Autonomy] Auto-cancelled stale goal: goal " + ms_ago(2 * 86400)},
      {ms_ago(86400), "active", 0, "cancelled",
       "[Autonomy] Auto-cancelled stale goal: goal " + ms_ago(86400)},
      {ms_ago(86399), "active", 0, "active", "[Autonomy] Active goal: goal " + ms_ago(86399) + " (0%)"},
      {ms_ago(2 * 86400), "active", 5, "active",
       "[Autonomy] Active goal: goal " + ms_ago(2 * 86400) + " (5%)"},
      // Without the prefix, or with a creation time that does not read, the goal counts as made now.
      {"g_1", "active", 0, "active", "[Autonomy] Active goal: goal g_1 (0%)"},
      {"goal_12x", "active", 0, "active", "[Autonomy] Active goal: goal goal_12x (0%)"},
      {"goal_", "active", 0, "active", "[Autonomy] Active goal: goal goal_ (0%)"},
      // Only exactly "active" is reviewed.
      {ms_ago(2 * 86400), "paused", 0, "paused", ""},
      {ms_ago(2 * 86400), "Active", 0, "Active", ""},
  };
  for (const auto& c : cases) {
    std::vector<Goal> goals{goal_of(c.id, c.status, c.progress)};
    const GoalReview review = review_active_goals(goals, kNow);
    SCOPED_TRACE(c.id + " " + c.status);
    EXPECT_EQ(goals[0].status, c.after);
    EXPECT_EQ(review.cancelled, c.after == "cancelled" ? 1u : 0u);
    EXPECT_EQ(review.lines, c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line});
    if (c.after == "cancelled")
      EXPECT_EQ(goals[0].last_error, "Auto-cancelled: no progress after 24h");
    else
      EXPECT_FALSE(goals[0].last_error);
  }
}

TEST(GoalReview, ReportsEveryGoalInListOrderAndCountsTheCancelled) {
  std::vector<Goal> goals{goal_of(ms_ago(3 * 86400), "active", 0), goal_of("plain", "active", 40),
                          goal_of(ms_ago(5 * 86400), "active", 0), goal_of(ms_ago(5 * 86400), "done", 100)};
  const GoalReview review = review_active_goals(goals, kNow);
  EXPECT_EQ(review.cancelled, 2u);
  ASSERT_EQ(review.lines.size(), 3u);
  EXPECT_TRUE(review.lines[0].starts_with("[Autonomy] Auto-cancelled stale goal: "));
  EXPECT_EQ(review.lines[1], "[Autonomy] Active goal: goal plain (40%)");
  EXPECT_TRUE(review.lines[2].starts_with("[Autonomy] Auto-cancelled stale goal: "));
  // The cancelled goals stay in the list with their reason; the stored form reads back.
  const auto read =
      parse_goal_list(nlohmann::json::array({serialize_goal(goals[0]), serialize_goal(goals[1]),
                                             serialize_goal(goals[2]), serialize_goal(goals[3])}));
  ASSERT_TRUE(read);
  EXPECT_EQ((*read)[2].status, "cancelled");
  EXPECT_EQ((*read)[2].last_error, "Auto-cancelled: no progress after 24h");
  EXPECT_EQ((*read)[3].status, "done");
}

TEST(GoalReview, NoActiveGoalMeansNoLineAndNothingCancelled) {
  std::vector<Goal> goals{goal_of(ms_ago(9 * 86400), "cancelled", 0)};
  const GoalReview review = review_active_goals(goals, kNow);
  EXPECT_TRUE(review.lines.empty());
  EXPECT_EQ(review.cancelled, 0u);
}

}  // namespace
}  // namespace sivo::autonomy
