// A code task's own finish through the built binary, on a temporary git repository and a scripted
// model: a request that demands a file with exact content finishes by itself once the file holds
// it, and not while it holds anything else; a run that a later check finds short of its request
// is not reported done because the model's summary claims a verified code task.
#include <gtest/gtest.h>

#include "code_task_node.h"
#include "operator_node.h"

namespace sivo::e2e {
namespace verified_finish {

using namespace code_task;

std::string reply_call(const std::string& name, const json& args) {
  return "<tool_call>" + json{{"name", name}, {"args", args}}.dump() + "</tool_call>";
}

std::unique_ptr<Lane> scripted_lane(std::vector<std::string> execute) {
  auto lane = std::make_unique<Lane>("scripted", std::vector<json>{Lane::turn({}, "{}")});
  lane->add_phase("about to start a task",
                  {Lane::turn({}, R"({"understood":"add subtracts; make it sum","plan":["fix","note"]})")});
  lane->add_phase(kResearchMarker, {Lane::turn({}, "RESEARCH COMPLETE\n- add returns a - b")});
  lane->answer_prompts_containing(kExecuteMarker, std::move(execute));
  return lane;
}

const std::string kPytest = reply_call("bash", {{"command", "python3 -m pytest -q"}});
const std::string kRead = reply_call("read_file", {{"path", "calc.py"}});
const std::string kFix = reply_call(
    "edit_file", {{"path", "calc.py"}, {"old_string", "return a - b"}, {"new_string", "return a + b"}});

TEST(OperatorVerifiedFinish, ARequestedExactContentFinishesTheTaskOnlyOnceTheFileHoldsIt) {
  // The fix and a note with other words pass the tests, but the note is not what the request
  // demands: the run goes on. The corrected note finishes the task with no completion call.
  auto lane = scripted_lane(
      {kRead,
       kFix + reply_call("write_file", {{"path", "notes.txt"}, {"content", "the sum is wrong\n"}}) + kPytest,
       reply_call("edit_file", {{"path", "notes.txt"}, {"old_string", "wrong"}, {"new_string", "right"}}) +
           kPytest,
       "I am done."});
  CodeNode n(std::move(lane));
  ASSERT_FALSE(n.owner.empty()) << n.node->output();
  const fs::path repo = make_repo(n.work.path());
  const std::string note = (repo / "notes.txt").string();
  const auto started = n.start("exact-note",
                               "tests/test_calc.py fails; calc.py must sum its two arguments, then write " +
                                   note + " with exactly this content: the sum is right",
                               repo);
  ASSERT_EQ(started.first, 200) << started.second;
  const json status = n.wait_end("exact-note");
  const std::vector<json> events = n.finished_events(started.second["conversation_id"]);
  EXPECT_EQ(status_word(status), "done") << status << n.node->output();
  const std::string summary = status["result"].value("summary", "");
  EXPECT_TRUE(
      summary.starts_with("Created and verified " + note + " with the exact requested content (16 byte(s))."))
      << summary;

  // The verified label comes only after the note's correction ran, and no completion was called.
  size_t corrected = events.size();
  size_t verified = events.size();
  for (size_t i = 0; i < events.size(); ++i) {
    const json& e = events[i];
    if (e.value("type", "") == "tool_result" && e.value("tool", "") == "edit_file" &&
        e.value("phase", "") == "execute" && e.dump().find("notes.txt") != std::string::npos &&
        corrected == events.size())
      corrected = i;
    if (e.value("type", "") == "op_thinking" &&
        e.value("label", "") == note + ": verified; not looping on it" && verified == events.size())
      verified = i;
    EXPECT_FALSE(e.value("type", "") == "tool_call" && e.value("tool", "") == "task_complete") << e;
  }
  ASSERT_LT(corrected, events.size()) << n.node->output();
  ASSERT_LT(verified, events.size()) << n.node->output();
  EXPECT_LT(corrected, verified);
}

TEST(OperatorVerifiedFinish, ARunShortOfItsRequestIsNotDoneForASummaryClaimingVerification) {
  // The tests pass, but the docstring the request demands word for word was never written; the
  // model's summary says the code task was verified.
  auto lane = scripted_lane(
      {kRead, kFix + kPytest,
       reply_call("task_complete",
                  {{"summary", "Code task complete after successful post-mutation cargo verification."}})});
  CodeNode n(std::move(lane));
  ASSERT_FALSE(n.owner.empty()) << n.node->output();
  const fs::path repo = make_repo(n.work.path());
  const auto started = n.start(
      "claim1",
      "tests/test_calc.py fails; calc.py must sum its two arguments, and its function needs a docstring with "
      "the exact text 'Sums two numbers'",
      repo);
  ASSERT_EQ(started.first, 200) << started.second;
  const json status = n.wait_end("claim1");
  const std::vector<json> events = n.finished_events(started.second["conversation_id"]);
  const json* finished = first_of(events, "op_run_finished");
  ASSERT_TRUE(finished) << n.node->output();
  EXPECT_NE(finished->dump().find("required literal text missing from outputs: Sums two numbers"),
            std::string::npos)
      << *finished;
  EXPECT_NE(status_word(status), "done") << status;
  EXPECT_NE(finished->value("status", ""), "done") << *finished;
}

}  // namespace verified_finish
}  // namespace sivo::e2e
