// The execute phase's aids, through the built binary: a tool that fails a third time in a row
// brings the model a warning with that tool's advice under its reflexion text; and a build steerer
// whose work the helper trials measured as not earning its place is never asked, so the step-back
// that would ask it runs without it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "code_task_node.h"
#include "http/testing/websocket_test_client.h"
#include "node_harness.h"

namespace sivo::e2e {
namespace {

using namespace code_task;

// The agentic lane's model file, which its engine would be started with.
constexpr const char* kAgenticModel = "sivo-agentic-1.0.Q4_K_M.gguf";

std::string written(const std::string& name, const json& args) {
  return "<tool_call>" + json{{"name", name}, {"args", args}}.dump() + "</tool_call>";
}

// The text of every message of a request, joined.
std::string request_text(const json& body) {
  std::string out;
  for (const auto& m : body["messages"])
    if (m.contains("content") && m["content"].is_string()) out += m["content"].get<std::string>() + "\n";
  return out;
}

TEST(OperatorRecoveryHints, TheThirdFailureInARowOfAToolBringsTheWarningWithItsAdvice) {
  // Three different commands that are not installed, so no repeat guard steps in, then the end.
  std::vector<std::string> replies;
  for (const char* missing : {"no-such-tool-1", "no-such-tool-2", "no-such-tool-3"})
    replies.push_back(written("bash", {{"command", std::string(missing) + " --version"}}));
  replies.push_back(written("task_complete", {{"summary", "gave up looking"}}));
  auto lane = code_lane({});
  lane->answer_prompts_containing(kExecuteMarker, std::move(replies));
  // Room for the whole loop, so no turn is folded before the model reads it.
  lane->set_context_size(32768);
  CodeNode n(std::move(lane));
  ASSERT_FALSE(n.owner.empty()) << n.node->output();
  const fs::path repo = make_repo(n.work.path());
  const auto started = n.start("hints1", kTask, repo);
  ASSERT_EQ(started.first, 200) << started.second;
  (void)n.wait_end("hints1");

  // The requests of the execute phase after each failure: the first two carry the reflexion only,
  // the one after the third failure the warning with the count and bash's advice as well.
  std::vector<std::string> after;
  for (const auto& body : n.lane->completions_containing(kExecuteMarker)) {
    const std::string text = request_text(body);
    if (text.find("[REFLEXION] The previous tool call 'bash' failed with: ") != std::string::npos)
      after.push_back(text);
  }
  ASSERT_GE(after.size(), 3u) << n.node->output();
  const std::string warning = "[WARNING] 'bash' has failed 3 consecutive times. Consider:\n";
  EXPECT_EQ(after[0].find("[WARNING] 'bash' has failed"), std::string::npos) << after[0];
  EXPECT_EQ(after[1].find("[WARNING] 'bash' has failed"), std::string::npos) << after[1];
  const std::string& third = after.back();
  ASSERT_NE(third.find(warning), std::string::npos) << third;
  EXPECT_NE(
      third.find(warning + "- Using a completely different tool or approach\n- Breaking the problem into "
                           "smaller steps\n- Checking your assumptions about file paths, permissions, or "
                           "syntax\n  Suggestion: Try simpler commands first. Check if the binary exists. "
                           "Use 'which' or 'type' to verify command availability."),
      std::string::npos)
      << third;
}

TEST(OperatorHelperGate, ASteererTheHelperTrialsMeasuredAsNotEarningItsPlaceIsNotAsked) {
  TempDir agentic;
  const fs::path engine = agentic.path() / "llama-server";
  fs::copy_file(fs::path(SIVO_STANDIN_ENGINE), engine);
  ::chmod(engine.c_str(), 0700);
  std::ofstream(agentic.path() / "answers.json")
      << json::array(
             {json::array({"You are Sivo-Agentic, the build steerer",
                           json{{"name", "read_file"}, {"arguments", {{"path", "calc.py"}}}, {"say", "Look."}}
                               .dump()})})
             .dump();
  // The same failing test, each time asked a little differently: the run steps back, which is when
  // it would ask the steerer.
  std::vector<std::string> replies;
  for (const char* options : {"", " -x", " --tb=short", " --tb=line", " --tb=no", " -rA", " -v"})
    replies.push_back(written("bash", {{"command", std::string("python3 -m pytest -q") + options}}));
  auto lane = code_lane({});
  lane->answer_prompts_containing(kExecuteMarker, std::move(replies));
  CodeNode n(std::move(lane), {{"SIVO_OPERATOR_STALL_BUDGET", "9"},
                               {"SIVO_LLAMA_PORT", std::to_string(free_port())},
                               {"SIVO_AGENTIC_LANE_PORT", std::to_string(free_port())},
                               {"SIVO_LLAMA_SERVER_BIN", engine.string()}});
  ASSERT_FALSE(n.owner.empty()) << n.node->output();
  fs::create_directories(n.data / "models");
  std::ofstream(n.data / "models" / kAgenticModel) << "GGUF";
  // The owner's measured verdict: at a matched budget, no more whole tasks succeed with the steerer.
  const json trial = {{"helper", "agentic"},
                      {"work_class", "operator_steer"},
                      {"held_out_set_id", "steer-12"},
                      {"with_helper", {{"runs", 12}, {"whole_task_successes", 5}, {"total_ms", 1000}}},
                      {"without_helper", {{"runs", 12}, {"whole_task_successes", 5}, {"total_ms", 1050}}}};
  const auto recorded = n.send("POST", "/api/helpers/trial", trial.dump());
  ASSERT_EQ(recorded.second["ok"], true) << recorded.second;
  ASSERT_EQ(recorded.second["recorded"]["entry"]["verdict"], "does_not_earn_its_place") << recorded.second;

  const fs::path repo = make_repo(n.work.path());
  const auto started = n.start("gate1", kTask, repo);
  ASSERT_EQ(started.first, 200) << started.second;
  (void)n.wait_end("gate1");
  EXPECT_TRUE(n.node->wait_for_line("[helpers] the steerer was not asked: \tmeasured steer-12: ", 10s))
      << n.node->output();
  bool stepped_back = false;
  for (const auto& body : n.lane->completions_containing(kExecuteMarker))
    stepped_back =
        stepped_back || request_text(body).find("SIVO Cortex progress guard:") != std::string::npos;
  EXPECT_TRUE(stepped_back) << "the run stepped back, where the steerer would have been asked";
  EXPECT_FALSE(fs::exists(n.data / "sivo_agentic_steers.jsonl"))
      << "nothing was asked, so nothing was logged";
  EXPECT_TRUE(std::ranges::none_of(child_processes(n.node->pid()), [](const auto& child) {
    return child.second.find(kAgenticModel) != std::string::npos;
  })) << "no agentic lane was started for it";
}

// The tool gate and the router of chat turns, each measured by the helper trials as not earning
// its place, are not asked: a malformed call of a run goes on as it came, and a chat turn's
// pre-think read is not run, each with the measured note in the node's log.
TEST(OperatorHelperGate, TheToolGateAndTheChatRouterMeasuredAsNotEarningTheirPlaceAreNotAsked) {
  // A read without its path is malformed: the executor would ask the gate to repair it.
  auto lane = code_lane({});
  lane->answer_prompts_containing(
      kExecuteMarker,
      {written("read_file", json::object()), written("task_complete", {{"summary", "nothing to change"}})});
  CodeNode n(std::move(lane));
  ASSERT_FALSE(n.owner.empty()) << n.node->output();
  struct Trial {
    const char* helper;
    const char* work_class;
    const char* set;
  };
  for (const Trial& t :
       {Trial{"tools", "Tool call repair", "gate-10"}, Trial{"router", "chat turn read", "read-8"}}) {
    const json trial = {{"helper", t.helper},
                        {"work_class", t.work_class},
                        {"held_out_set_id", t.set},
                        {"with_helper", {{"runs", 10}, {"whole_task_successes", 4}, {"total_ms", 1000}}},
                        {"without_helper", {{"runs", 10}, {"whole_task_successes", 4}, {"total_ms", 1000}}}};
    const auto recorded = n.send("POST", "/api/helpers/trial", trial.dump());
    ASSERT_EQ(recorded.second["ok"], true) << recorded.second;
    ASSERT_EQ(recorded.second["recorded"]["entry"]["verdict"], "does_not_earn_its_place") << recorded.second;
  }
  const std::string measured = "whole-task success 4 against 4 of 10 at a matched budget";

  const fs::path repo = make_repo(n.work.path());
  const auto started = n.start("gate2", kTask, repo);
  ASSERT_EQ(started.first, 200) << started.second;
  (void)n.wait_end("gate2");
  EXPECT_TRUE(
      n.node->wait_for_line("[helpers] the tool gate was not asked: \tmeasured gate-10: " + measured, 10s))
      << n.node->output();

  // The run's own conversation carries the chat turn.
  const int64_t conversation = started.second.value("conversation_id", int64_t{0});
  ASSERT_GT(conversation, 0) << started.second;
  auto opened = http::testing::connect_websocket(n.port, "/api/chat/ws?token=" + n.owner);
  ASSERT_EQ(opened.status, 101) << opened.error;
  ASSERT_TRUE(opened.client->send_json(json{
      {"text", "what do you think of rainy days"}, {"cid", conversation}, {"client_message_id", "m-1"}}));
  EXPECT_TRUE(n.node->wait_for_line(
      "[Signals] ws turn not read: the router helper is bypassed here: \tmeasured read-8: " + measured, 20s))
      << n.node->output();
}

}  // namespace
}  // namespace sivo::e2e
