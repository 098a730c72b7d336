#include "api/agents/task_plan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sivo::api::agents_routes {
namespace {

TEST(TaskPlan, KeywordsChooseTheToolsAndTheDelegationStep) {
  struct Case {
    const char* task;
    std::vector<int> ids;
    const char* inspect;
    const char* execute;
  };
  const std::vector<Case> cases = {
      {"fix the login page of our Website", {1, 2, 3, 4}, "browser_open", "bash"},
      {"write code for a Research agent", {1, 2, 99, 3, 4}, "read_file", "open_editor"},
      // Substring tests: "happy" holds "app", "agents" holds "agent".
      {"make the team happy", {1, 2, 3, 4}, "read_file", "open_editor"},
      {"run two agents in the BROWSER", {1, 2, 99, 3, 4}, "browser_open", "bash"},
      {"tidy the backups", {1, 2, 3, 4}, "read_file", "bash"},
  };
  for (const auto& c : cases) {
    const nlohmann::json steps = decompose_task_plan(c.task);
    std::vector<int> ids;
    for (const auto& s : steps) ids.push_back(s["id"].get<int>());
    EXPECT_EQ(ids, c.ids) << c.task;
    EXPECT_EQ(steps[1]["tool"], c.inspect) << c.task;
    EXPECT_EQ(steps[steps.size() - 2]["tool"], c.execute) << c.task;
    EXPECT_EQ(steps.front(), (nlohmann::json{{"id", 1}, {"title", "Clarify the goal and success criteria"}, {"tool", "chat"}}));
    EXPECT_EQ(steps.back(),
              (nlohmann::json{{"id", 4}, {"title", "Verify the result and summarize next actions"}, {"tool", "review"}}));
    if (ids.size() == 5) {
      EXPECT_EQ(steps[2], (nlohmann::json{{"id", 99},
                                          {"title", "Delegate parallel side-agent work where safe"},
                                          {"tool", "assign_agent_task"}}));
    }
  }
}

}  // namespace
}  // namespace sivo::api::agents_routes
