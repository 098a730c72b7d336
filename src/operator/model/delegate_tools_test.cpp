#include "operator/model/delegate_tools.h"

#include <gtest/gtest.h>

#include "core/testing/run_awaitable.h"
#include "operator/run/run_context.h"
#include "server/app_state.h"

namespace sivo::operator_ {
namespace {

using nlohmann::json;

TEST(DelegateParallel, TwoDifferentTasksOrARefusalAndTheMergePrompt) {
  server::AppState state(server::AppStateInit{});
  auto run = make_run_context(kOwnerAccountId, "lead");
  auto call = [&](json args) {
    return sivo::testing::run_awaitable(run_delegate_parallel_tool(state, run, std::move(args)));
  };
  const std::string refusal =
      "REFUSED: delegate_parallel needs at least two DIFFERENT tasks. One task is a plain "
      "delegate_sub_operator.";
  EXPECT_EQ(refusal.size(), 105u);
  EXPECT_EQ(call({{"tasks", {"Fix A", "fix a", "  "}}}), refusal);
  EXPECT_EQ(call({{"tasks", "not a list"}}), refusal);
  // A cancelled lead dispatches nothing; the merge prompt still names every branch.
  run->cancel();
  const std::string prompt = call({{"tasks", {"Fix A", "fix a", "Write docs"}}});
  EXPECT_TRUE(
      prompt.starts_with("Synthesize these workflow branch results into one deterministic final answer.\n"
                         "Goal: Fix A / Write docs\n\nRules:\n"))
      << prompt;
  EXPECT_NE(prompt.find(
                "\n--- Branch 1: branch-1 (operator, status: cancelled) ---\nDelegated child `branch-1` was "
                "not dispatched"),
            std::string::npos)
      << prompt;
  EXPECT_NE(prompt.find("--- Branch 2: branch-2 (operator, status: cancelled) ---"), std::string::npos);
  EXPECT_EQ(prompt.find("branches failed"), std::string::npos) << "cancelled is not failed";
}

}  // namespace
}  // namespace sivo::operator_
