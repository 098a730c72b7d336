// Sub-operators through the built binary: a build's model hands three pieces to
// delegate_parallel; the lead's fan-out cap admits two, which run as whole operator runs of their
// own (their own sessions and events in the lead's conversation), one after the other on a node
// with one worker slot, and the third comes back refused; the model then sees one merge prompt
// with every branch in it.
#include <gtest/gtest.h>

#include "code_task_node.h"
#include "operator_node.h"

namespace sivo::e2e {
namespace {

using namespace code_task;

std::vector<json> of_type(const std::vector<json>& events, const std::string& type) {
  std::vector<json> out;
  for (const auto& e : events)
    if (e.is_object() && e.value("type", "") == type) out.push_back(e);
  return out;
}

TEST(OperatorDelegation, DelegateParallelRunsTwoSubOperatorsWithinTheCapsAndOneSlotAtATime) {
  TempDir work;
  const fs::path data = work.path() / "data";
  const fs::path project = work.path() / "project";
  fs::create_directories(project);
  write(project / "wordcount.py", "import sys\n\nprint('words:', len(sys.argv[1:]))\n");
  // The lead looks the tool up, hands three looks at the project to sub-operators, then stops; each piece's
  // own run answers from its task and ends.
  Lane lane(
      "scripted.gguf",
      {Lane::turn({Lane::tool_call("call_find", "tool_search", {{"query", "delegate_parallel"}})}),
       Lane::turn({Lane::tool_call(
           "call_split", "delegate_parallel",
           {{"tasks",
             {"Say what wordcount.py prints", "Say which file holds the program", "List the files"}}})}),
       Lane::turn({}, "I have the three answers.")});
  lane.add_task_phase("Fresh-context sub-operator task",
                      {Lane::turn({}, "Evidence: it prints the word count.")});
  const uint16_t port = free_port();
  NodeProcess node(kernel_node_env(work.path(), data, port, lane.port()), work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  const std::string owner = sign_in_owner_and_guest(port, node.output()).owner;
  ASSERT_FALSE(owner.empty());
  const fs::path db_file = data / "sivora.db";
  // The pieces pick the node's operator model, a model file on this machine, as any run without a
  // model of its own does.
  write(work.path() / "home" / ".local" / "share" / "sivora" / "models" / "scripted.gguf", "");
  ASSERT_TRUE(write_node_setting(db_file, 1, "operator_model", "scripted.gguf"));
  const OperatorNode n{port};
  const auto started =
      n.call("POST", "/api/operator", owner,
             json{{"task", "Look over the Python program wordcount.py and say what it does."},
                  {"session_id", "lead1"},
                  {"model", "scripted.gguf"},
                  {"project_dir", project.string()}}
                 .dump());
  ASSERT_EQ(started.first, 200) << started.second;
  std::vector<json> events;
  const auto stored = [&] {
    events.clear();
    for (const auto& row : read_node_column(db_file, "SELECT payload FROM operator_events ORDER BY id"))
      events.push_back(json::parse(row, nullptr, false));
  };
  // The lead's call ends with its merge prompt once both pieces have finished.
  std::string merged;
  ASSERT_TRUE(wait_until(
      [&] {
        stored();
        for (const auto& e : events)
          if (e.is_object() && e.value("type", "") == "tool_result" &&
              e.value("tool", "") == "delegate_parallel")
            merged = e["result"].is_object() ? e["result"].value("output", "") : e.value("result", "");
        return !merged.empty();
      },
      120s))
      << node.output();

  // Two children ran, each a run of its own with its own session.
  std::vector<json> child_starts, child_ends;
  for (const auto& e : of_type(events, "op_run_started"))
    if (e.value("source", "") == "sub_operator") child_starts.push_back(e);
  for (const auto& e : of_type(events, "op_run_finished"))
    if (e.value("source", "") == "sub_operator") child_ends.push_back(e);
  ASSERT_EQ(child_starts.size(), 2u) << node.output();
  ASSERT_EQ(child_ends.size(), 2u) << node.output();
  for (const auto& end : child_ends) EXPECT_NE(end["status"], "error") << end;
  EXPECT_EQ(child_starts[0]["branch_id"], "branch-1");
  EXPECT_EQ(child_starts[1]["branch_id"], "branch-2");
  EXPECT_NE(child_starts[0]["session_id"], child_starts[1]["session_id"]);
  EXPECT_NE(child_starts[0]["title"].get<std::string>().find(
                "Fresh-context sub-operator task (bounded recursion depth 1)"),
            std::string::npos)
      << "one level below the lead, not below its tool call: " << child_starts[0];
  // One worker slot: the second child started only after the first had finished.
  size_t first_end = events.size(), second_start = events.size();
  for (size_t i = 0; i < events.size(); ++i) {
    if (events[i].value("type", "") == "op_run_finished" && events[i].value("branch_id", "") == "branch-1")
      first_end = std::min(first_end, i);
    if (events[i].value("type", "") == "op_run_started" && events[i].value("branch_id", "") == "branch-2")
      second_start = std::min(second_start, i);
  }
  EXPECT_LT(first_end, second_start) << "the branches took turns on the one slot";
  EXPECT_TRUE(std::ranges::any_of(of_type(events, "op_thinking"), [](const json& e) {
    return e.value("label", "") == "Splitting this into 2 parallel piece(s), 1 at a time.";
  }));

  // The lead's model was handed the merge prompt in its next turn: two branches that ran, the
  // third refused.
  merged.clear();
  ASSERT_TRUE(wait_until(
      [&] {
        for (const auto& turn : lane.completions())
          for (const auto& m : turn["messages"])
            if (m.value("role", "") == "tool" && m.contains("content") && m["content"].is_string() &&
                m["content"].get<std::string>().find("Synthesize these workflow") != std::string::npos)
              merged = m["content"];
        return !merged.empty();
      },
      60s))
      << node.output();
  merged = merged.substr(merged.find("Synthesize these workflow"));
  EXPECT_TRUE(
      merged.starts_with("Synthesize these workflow branch results into one deterministic final answer."))
      << merged;
  EXPECT_NE(
      merged.find("--- Branch 1: branch-3 (operator, status: error) ---\nREFUSED: sub-operator fan-out cap "
                  "reached (requested=3, OPERATOR_MAX_DELEGATION_FANOUT=2)."),
      std::string::npos)
      << merged;
  EXPECT_NE(merged.find("--- Branch 2: branch-1 (operator, status: "), std::string::npos) << merged;
  EXPECT_NE(merged.find("--- Branch 3: branch-2 (operator, status: "), std::string::npos) << merged;
  EXPECT_NE(merged.find("1 of 3 branches failed. Do not present their part as done."), std::string::npos)
      << merged;
  n.call("POST", "/api/operator/sessions/lead1/cancel", owner);
}

}  // namespace
}  // namespace sivo::e2e
