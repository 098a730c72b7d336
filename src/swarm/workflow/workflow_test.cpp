#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/env.h"
#include "swarm/workflow/workflow_job.h"
#include "swarm/workflow/workflow_runner.h"

namespace sivo::swarm {
namespace {

using nlohmann::json;

std::vector<WorkflowBranch> branches_of(const json& request) {
  auto parsed = parse_workflow_branches(request, "ship it");
  EXPECT_TRUE(std::holds_alternative<std::vector<WorkflowBranch>>(parsed)) << request;
  return std::holds_alternative<std::vector<WorkflowBranch>>(parsed) ? std::get<0>(parsed)
                                                                     : std::vector<WorkflowBranch>{};
}

TEST(WorkflowBranches, DefaultFocusesFollowTheRequestedCount) {
  struct Case {
    json request;
    size_t count;
  };
  for (const auto& c : std::vector<Case>{{json::object(), 3},
                                         {{{"n", 10}}, 6},
                                         {{{"n", 1}}, 2},
                                         {{{"n", "4"}}, 3},
                                         {{{"n", 5}}, 5},
                                         {{{"branches", "x"}, {"n", 2}}, 2}})
    EXPECT_EQ(branches_of(c.request).size(), c.count) << c.request;
  const auto six = branches_of({{"n", 6}});
  EXPECT_EQ(six[1].id, "security_and_privacy");
  EXPECT_EQ(six[2].agent, "tester");
  EXPECT_EQ(six[4].agent, "planner");
  EXPECT_EQ(six[5].id, "missing_context_and_research");
  EXPECT_EQ(
      six[0].prompt,
      "Analyze this task from the reliability perspective. Be concrete, preserve risks, and do not make "
      "changes.\n\nTask: ship it");
}

TEST(WorkflowBranches, GivenBranchesAreCheckedAndNormalised) {
  const auto made = branches_of({{"branches",
                                  {{{"prompt", " look "}, {"agent", " Tester "}},
                                   {{"id", "b"}, {"prompt", "x"}, {"agent", "coder"}}}}});
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(made[0].id, "branch_1");
  EXPECT_EQ(made[0].agent, "tester");
  EXPECT_EQ(made[0].prompt, "look");
  EXPECT_EQ(made[1].id, "b");
  EXPECT_EQ(made[1].agent, "reviewer");  // not an allowed branch agent
  struct Refused {
    json request;
    std::string error;
  };
  for (const auto& c : std::vector<Refused>{
           {{{"branches", {{{"prompt", "a"}}, {{"prompt", "b"}}, {{"id", "c"}}}}},
            "branches[2].prompt is required"},
           {{{"branches", {{{"prompt", "a"}}}}}, "workflow requires at least two branches"},
           {{{"branches", json::array()}}, "workflow requires at least two branches"},
           {{{"branches", {{{"prompt", "  "}}, {{"prompt", "b"}}}}}, "branches[0].prompt is required"}}) {
    auto parsed = parse_workflow_branches(c.request, "t");
    ASSERT_TRUE(std::holds_alternative<std::string>(parsed)) << c.request;
    EXPECT_EQ(std::get<std::string>(parsed), c.error);
  }
}

TEST(WorkflowRunner, ConcurrencyLimitNeverExceedsLanesOrBranches) {
  struct Case {
    uint64_t lanes;
    std::optional<uint64_t> requested;
    size_t branches;
    uint64_t limit;
  };
  for (const auto& c : std::vector<Case>{{1, std::nullopt, 3, 1},
                                         {2, 1, 5, 1},
                                         {2, 0, 5, 2},
                                         {2, std::nullopt, 5, 2},
                                         {4, 9, 3, 3},
                                         {0, std::nullopt, 0, 1}})
    EXPECT_EQ(workflow_concurrency_limit(c.lanes, c.requested, c.branches), c.limit)
        << c.lanes << " " << c.requested.value_or(99) << " " << c.branches;
}

TEST(WorkflowRunner, TimeLimitSettingIsClamped) {
  for (const auto& [value, secs] : std::vector<std::pair<std::optional<std::string>, int64_t>>{
           {std::nullopt, 90}, {"2", 5}, {"5000", 900}, {"abc", 90}, {"30", 30}}) {
    MapEnv env;
    if (value) env.set("SIVO_WORKFLOW_LLM_TIMEOUT_SECS", *value);
    EXPECT_EQ(workflow_llm_timeout_secs(env).count(), secs) << value.value_or("<unset>");
  }
}

TEST(WorkflowRunner, SynthesisTextsKeepEveryBranch) {
  std::string long_output;
  for (int i = 0; i < 100; ++i) long_output += "w" + std::to_string(i) + (i % 3 ? " " : " \n\t ");
  const std::vector<WorkflowBranchResult> results{{"a", "reviewer", "done", long_output},
                                                  {"b", "tester", "error", "Workflow branch timed out."}};
  const std::string fallback = synthesis_fallback_text("goal", results);
  EXPECT_NE(fallback.find("\n- Branch `a` (reviewer, status: done): w0 w1 w2"), std::string::npos)
      << fallback;
  EXPECT_NE(fallback.find(" w79\n"), std::string::npos);
  EXPECT_EQ(fallback.find("w80"), std::string::npos);
  EXPECT_NE(fallback.find("\n- Branch `b` (tester, status: error): Workflow branch timed out.\n"),
            std::string::npos);
  const std::string prompt = build_branch_synthesis_prompt("goal", results);
  EXPECT_TRUE(prompt.starts_with(
      "Synthesize these workflow branch results into one deterministic final answer.\nGoal: goal\n"));
  EXPECT_NE(prompt.find("\n--- Branch 2: b (tester, status: error) ---\nWorkflow branch timed out.\n"),
            std::string::npos);
}

TEST(WorkflowJob, EventsCarryTheMessageAsSortedJson) {
  const db::SwarmEvent branch = build_workflow_event({"workflow_branch_done", "ok", "b1", "tester"}, "7");
  EXPECT_EQ(branch.agent, "tester");
  EXPECT_EQ(branch.event_type, "workflow_branch_done");
  EXPECT_EQ(branch.data, R"({"agent":"tester","branch_id":"b1","data":"ok","type":"workflow_branch_done"})");
  const db::SwarmEvent wave = build_workflow_event(
      {"workflow_wave_start", "Starting workflow wave 1", std::nullopt, std::nullopt}, "7");
  EXPECT_EQ(wave.agent, "workflow");
  EXPECT_EQ(json::parse(wave.data)["branch_id"], nullptr);
  const json done = workflow_outcome_json({"completed_with_issues", {}, "p", "s", 2}, 17);
  EXPECT_EQ(done["open_url"], "/rarerorid.html?job=17");
  EXPECT_EQ(done["rarerorid_url"], "/rarerorid.html?job=17");
  EXPECT_EQ(done["status"], "completed_with_issues");
}

}  // namespace
}  // namespace sivo::swarm
