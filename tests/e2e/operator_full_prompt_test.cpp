// A repository run that is no code task and no small change of one file opens its execute phase with
// the full execute prompt: the security contract, the shared contract and engineering rules, the
// catalogue of the tools it is offered (without the code road's task_complete), the execute
// routine, the skills, the manifest and the design blocks its words choose; its first message
// carries the findings, the plan and the project's git state. Its finish is a reply without tool
// calls, which goes through the no-call gate of a run that is no code task.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "code_task_node.h"

namespace sivo::e2e {
namespace {

using namespace code_task;

TEST(OperatorFullPrompt, ARunThatIsNoCodeTaskGetsTheFullPromptWithItsBlocksAndFinishesWithASummaryReply) {
  const std::string summary = "The README now reads as a short landing page that greets with Howdy.";
  const std::vector<json> execute = {
      Lane::turn({call("f1", "read_file", {{"path", "README"}})}),
      Lane::turn({call("f2", "edit_file",
                       {{"path", "README"},
                        {"old_string", "Hello from calc"},
                        {"new_string", "Howdy from calc: add numbers in one call"}})}),
      Lane::turn({}, summary)};
  auto lane = code_lane({}, json{{"changes_files", true}, {"how_much", "feature"}});
  lane->add_phase(kFullExecuteMarker, execute);
  Lane* model = lane.get();
  CodeNode n(std::move(lane), {{"SIVO_LLAMA_PORT", std::to_string(free_port())}});
  ASSERT_FALSE(n.owner.empty()) << n.node->output();
  const fs::path repo = make_greeting_repo(n.work.path());
  ASSERT_NE(git_out(repo, "log --oneline"), "");

  const auto started = n.start(
      "full1", "In this repository, turn the README into a short landing page text that greets with Howdy",
      repo);
  ASSERT_EQ(started.first, 200) << started.second;
  const json status = n.wait_end("full1");
  (void)n.finished_events(started.second["conversation_id"]);
  const std::string ended = status.dump();
  EXPECT_NE(ended.find("/README\"]"), std::string::npos) << ended;

  const std::vector<json> asked = model->completions_containing(kFullExecuteMarker);
  ASSERT_FALSE(asked.empty()) << status << n.node->output();
  EXPECT_TRUE(model->completions_containing(kExecuteMarker).empty()) << "no code-agent prompt";
  const json& messages = asked[0]["messages"];
  const std::string system = messages[0].value("content", "");
  // The blocks in their order: the contract first, then the shared rules, the catalogue, the
  // routine, the skills, the manifest and the design direction of a landing page.
  const std::vector<std::string> in_order = {
      "Sivo security contract:",
      "## Built-in engineering rules",
      "REAL EXECUTION ENVIRONMENT:",
      "FILE TOOLS:\n- read_file(",
      "PROGRAMMATIC COMPUTE RULE:",
      kFullExecuteMarker,
      "- Tool choice rule: when a dedicated Sivo tool exists",
      "## Skills — use and maintain",
      "## Sivo Operator tool manifest",
      "--- CONTEXTUAL DESIGN PIPELINE ---\nCategory: general product website"};
  size_t at = 0;
  for (const auto& piece : in_order) {
    const size_t found = system.find(piece, at);
    ASSERT_NE(found, std::string::npos) << piece << "\n" << system;
    at = found;
  }
  EXPECT_EQ(system.find("task_complete"), std::string::npos) << system;
  // The node's source tree holds no design document: the design-system part is left out, not
  // sent empty.
  EXPECT_EQ(system.find("DESIGN SYSTEM ---"), std::string::npos) << system;
  EXPECT_EQ(system.find("- web_search("), std::string::npos) << "only offered tools are shown";
  for (const json& tool : asked[0]["tools"])
    EXPECT_NE(tool["function"].value("name", ""), "task_complete") << asked[0]["tools"];

  expect_plan_first_message(messages[1].value("content", ""));

  // The summary reply reached the phase's no-call gate: its answer follows the reply.
  bool answered = false;
  for (const json& request : asked) {
    const json& m = request["messages"];
    for (size_t i = 0; i + 1 < m.size(); ++i)
      if (m[i].value("role", "") == "assistant" && m[i].value("content", "") == summary &&
          m[i + 1].value("role", "") == "user")
        answered = true;
  }
  EXPECT_TRUE(answered) << n.node->output();
  const std::string out = n.node->output();
  EXPECT_NE(out.find("[OperatorSysBreakdown] phase=execute non_web_code=false total_system=" +
                     std::to_string(system.size()) + "c"),
            std::string::npos)
      << out;
}

}  // namespace
}  // namespace sivo::e2e
