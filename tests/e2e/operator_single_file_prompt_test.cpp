// A small change of one file in a repository, which is no code task of a named source file, runs
// through the code road's research and execute phases, and its execute phase opens with the
// single-file prompt: the shared contract, the file tools and the read-edit-verify routine, with
// the research findings, the plan and the project's git state in the first message. A code task
// keeps the code-agent prompt (the other code-task tests answer only that prompt).
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "code_task_node.h"

namespace sivo::e2e {
namespace {

using namespace code_task;

constexpr const char* kSingleFileMarker =
    "Make exactly the requested change to the named file and nothing else.";

TEST(OperatorSingleFilePrompt, ASmallChangeOfOneFileIsToldToMakeThatChangeWithItsFindingsPlanAndGitState) {
  const std::vector<json> execute = {
      Lane::turn({call("s1", "read_file", {{"path", "README"}})}),
      Lane::turn(
          {call("s2", "edit_file",
                {{"path", "README"}, {"old_string", "Hello from calc"}, {"new_string", "Howdy from calc"}})}),
      Lane::turn({call("s3", "read_file", {{"path", "README"}})}),
      Lane::turn({call("s4", "task_complete", {{"summary", "The README greets with Howdy."}})}),
      Lane::turn({}, "The README greets with Howdy.")};
  auto lane = code_lane({}, json{{"changes_files", true}, {"how_much", "small"}});
  lane->add_phase(kSingleFileMarker, execute);
  Lane* model = lane.get();
  // The chat lane is elsewhere, so the run's lane also reads the request: a small change of files.
  CodeNode n(std::move(lane), {{"SIVO_LLAMA_PORT", std::to_string(free_port())}});
  ASSERT_FALSE(n.owner.empty()) << n.node->output();
  const fs::path repo = make_greeting_repo(n.work.path());
  ASSERT_NE(git_out(repo, "log --oneline"), "");

  const auto started =
      n.start("single1", "In this repository, change the greeting in the README from Hello to Howdy", repo);
  ASSERT_EQ(started.first, 200) << started.second;
  const json status = n.wait_end("single1");
  (void)n.finished_events(started.second["conversation_id"]);
  // The routine's edit landed in the run's worktree.
  const std::string changed = status.dump();
  EXPECT_NE(changed.find("/README\"]"), std::string::npos) << changed;

  const std::vector<json> asked = model->completions_containing(kSingleFileMarker);
  ASSERT_FALSE(asked.empty()) << status << n.node->output();
  EXPECT_TRUE(model->completions_containing(kExecuteMarker).empty()) << "no code-agent prompt";
  const json& messages = asked[0]["messages"];
  const std::string system = messages[0].value("content", "");
  EXPECT_NE(system.find("## Built-in engineering rules"), std::string::npos) << system;
  EXPECT_NE(system.find("Tool choice rule: when a dedicated Sivo tool exists"), std::string::npos) << system;
  EXPECT_NE(system.find("\nSteps: (1) read_file the target ONCE"), std::string::npos) << system;
  const std::string first = messages[1].value("content", "");
  expect_plan_first_message(first);
  const size_t findings = first.find("\n\nResearch findings:\n");
  EXPECT_NE(first.find("RESEARCH COMPLETE", findings), std::string::npos) << first;
  // The plan is told once, as its numbered steps.
  EXPECT_EQ(first.find("Inspect relevant files"), first.rfind("Inspect relevant files")) << first;
  const std::string out = n.node->output();
  EXPECT_NE(out.find("[OperatorSysBreakdown] phase=execute non_web_code=false total_system=" +
                     std::to_string(system.size()) + "c"),
            std::string::npos)
      << out;
}

}  // namespace
}  // namespace sivo::e2e
