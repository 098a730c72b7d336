// Sub-operators through the built binary: a build's model hands three pieces to
// delegate_parallel; the lead's fan-out cap admits two, which run as whole operator runs of their
// own (their own sessions and events in the lead's conversation), one after the other on a node
// with one worker slot, and the third comes back refused; the model then sees one merge prompt
// with every branch in it. Single sub-operators started by separate calls of one run share its cap.
#include <gtest/gtest.h>

#include "code_task_node.h"
#include "http/testing/websocket_test_client.h"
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

// A node that runs builds on the agent kernel with a scripted model: the lead's turns as given,
// each sub-operator's run answered from its own task; a small Python project to look at.
struct KernelLead {
  TempDir work;
  fs::path data = work.path() / "data";
  fs::path project = work.path() / "project";
  fs::path db_file = data / "sivora.db";
  std::unique_ptr<Lane> lane;
  uint16_t port = free_port();
  std::unique_ptr<NodeProcess> node;
  std::string owner;

  explicit KernelLead(std::vector<json> turns) {
    fs::create_directories(project);
    write(project / "wordcount.py", "import sys\n\nprint('words:', len(sys.argv[1:]))\n");
    lane = std::make_unique<Lane>("scripted.gguf", std::move(turns));
    lane->add_task_phase("Fresh-context sub-operator task",
                         {Lane::turn({}, "Evidence: it prints the word count.")});
    node = std::make_unique<NodeProcess>(kernel_node_env(work.path(), data, port, lane->port()), work.path());
    if (!node->wait_for_line("[Sivo Server] Headless node running", 30s)) return;
    owner = sign_in_owner_and_guest(port, node->output()).owner;
    // The pieces pick the node's operator model, a model file on this machine, as any run without
    // a model of its own does.
    write(work.path() / "home" / ".local" / "share" / "sivora" / "models" / "scripted.gguf", "");
    if (!write_node_setting(db_file, 1, "operator_model", "scripted.gguf")) owner.clear();
  }
  std::pair<int, json> start(const std::string& session) const {
    return OperatorNode{port}.call(
        "POST", "/api/operator", owner,
        json{{"task", "Look over the Python program wordcount.py and say what it does."},
             {"session_id", session},
             {"model", "scripted.gguf"},
             {"project_dir", project.string()}}
            .dump());
  }
  std::vector<json> events() const {
    std::vector<json> out;
    for (const auto& row : read_node_column(db_file, "SELECT payload FROM operator_events ORDER BY id"))
      out.push_back(json::parse(row, nullptr, false));
    return out;
  }
  // The tool results the lead's model was handed that contain `text`, in order, from the first
  // request that carries `count` of them: the turn they were handed in. Not the last request: the
  // lead's later turns may have trimmed the older results from their history (the scripted lane
  // goes on answering), and the pieces' own requests come between.
  std::vector<std::string> handed(const std::string& text, size_t count) const {
    std::vector<std::string> out;
    wait_until(
        [&] {
          const std::vector<json> turns = lane->completions();
          for (auto turn = turns.begin(); turn != turns.end(); ++turn) {
            out.clear();
            for (const auto& m : (*turn)["messages"])
              if (m.value("role", "") == "tool" && m.contains("content") && m["content"].is_string()) {
                const std::string content = m["content"];
                if (const size_t at = content.find(text); at != std::string::npos)
                  out.push_back(content.substr(at));
              }
            if (out.size() >= count) return true;
          }
          out.clear();
          return false;
        },
        120s);
    return out;
  }
};

TEST(OperatorDelegation, DelegateParallelRunsTwoSubOperatorsWithinTheCapsAndOneSlotAtATime) {
  // The lead looks the tool up, hands three looks at the project to sub-operators, then stops.
  KernelLead lead(
      {Lane::turn({Lane::tool_call("call_find", "tool_search", {{"query", "delegate_parallel"}})}),
       Lane::turn({Lane::tool_call(
           "call_split", "delegate_parallel",
           {{"tasks",
             {"Say what wordcount.py prints", "Say which file holds the program", "List the files"}}})}),
       Lane::turn({}, "I have the three answers.")});
  ASSERT_FALSE(lead.owner.empty()) << lead.node->output();
  const auto started = lead.start("lead1");
  ASSERT_EQ(started.first, 200) << started.second;
  // The lead's model is handed the merge prompt once both pieces have finished.
  const std::vector<std::string> handed = lead.handed("Synthesize these workflow", 1);
  ASSERT_EQ(handed.size(), 1u) << lead.node->output();
  const std::string& merged = handed[0];
  const std::vector<json> events = lead.events();
  NodeProcess& node = *lead.node;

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

  // The merge prompt: two branches that ran, the third refused.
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
  OperatorNode{lead.port}.call("POST", "/api/operator/sessions/lead1/cancel", lead.owner);
}

// A lead handed over from a chat tab whose id is a number: its parallel pieces' start and end
// events name that tab, so they show where the person asked; a single sub-operator names its own
// session as before.
TEST(OperatorDelegation, ParallelPiecesOfARunFromANumberedChatTabNameThatTab) {
  KernelLead lead(
      {Lane::turn({Lane::tool_call("call_find", "tool_search", {{"query", "delegate_parallel"}})}),
       Lane::turn({Lane::tool_call(
           "call_split", "delegate_parallel",
           {{"tasks", {"Say what wordcount.py prints", "Say which file holds the program"}}})}),
       Lane::turn({}, "I have both answers.")});
  ASSERT_FALSE(lead.owner.empty()) << lead.node->output();
  const OperatorNode api{lead.port};
  const int64_t cid =
      api.call("POST", "/api/conversations", lead.owner, json{{"title", "tab"}}.dump()).second.value("id", 0);
  ASSERT_GT(cid, 0);
  auto opened = http::testing::connect_websocket(lead.port, "/api/chat/ws?token=" + lead.owner);
  ASSERT_EQ(opened.status, 101) << opened.error;
  ASSERT_TRUE(opened.client->send_json(
      {{"text", "/operator Look over the Python program wordcount.py and say what it does."},
       {"cid", cid},
       {"operator_tab_id", " 7 "},
       {"project_dir", lead.project.string()}}));
  ASSERT_EQ(lead.handed("Synthesize these workflow", 1).size(), 1u) << lead.node->output();
  size_t pieces = 0;
  for (const auto& e : lead.events()) {
    if (e.value("source", "") != "sub_operator" || !e.contains("branch_id")) continue;
    const std::string type = e.value("type", "");
    if (type != "op_run_started" && type != "op_run_finished") continue;
    ++pieces;
    EXPECT_EQ(e["operator_tab_id"], 7) << e;
  }
  EXPECT_EQ(pieces, 4u) << "two pieces, each started and ended: " << lead.node->output();
}

// Each tool call of a kernel run runs in a scope of its own, yet the caps count per run: the
// lead's first two single sub-operators get slots 1 and 2 and work in its folder; its third call
// is refused before anything starts.
TEST(OperatorDelegation, SingleSubOperatorsOfOneRunShareItsFanOutCapAcrossCalls) {
  const auto sub = [](const std::string& id, const std::string& task) {
    return Lane::tool_call(id, "delegate_sub_operator", {{"task", task}});
  };
  // Two calls in one reply, then a third in the next (each call in a scope of its own).
  KernelLead lead(
      {Lane::turn({Lane::tool_call("call_find", "tool_search", {{"query", "delegate_sub_operator"}})}),
       Lane::turn({sub("call_1", "Say what wordcount.py prints"),
                   sub("call_2", "Say which file holds the program")}),
       Lane::turn({sub("call_3", "List the files")}), Lane::turn({}, "I have what I need.")});
  ASSERT_FALSE(lead.owner.empty()) << lead.node->output();
  ASSERT_EQ(lead.start("lead2").first, 200);
  const std::vector<std::string> results = lead.handed("sub_operator_result slot=", 2);
  ASSERT_EQ(results.size(), 2u) << lead.node->output();
  EXPECT_TRUE(results[0].starts_with("sub_operator_result slot=1 depth=1 status=")) << results[0];
  EXPECT_TRUE(results[1].starts_with("sub_operator_result slot=2 depth=1 status=")) << results[1];
  const std::vector<std::string> refused = lead.handed("REFUSED: sub-operator fan-out cap", 1);
  ASSERT_EQ(refused.size(), 1u) << lead.node->output();
  EXPECT_TRUE(refused[0].starts_with(
      "REFUSED: sub-operator fan-out cap reached (requested=3, OPERATOR_MAX_DELEGATION_FANOUT=2)."))
      << refused[0];
  size_t children = 0;
  for (const auto& e : of_type(lead.events(), "op_run_started"))
    if (e.value("source", "") == "sub_operator") {
      ++children;
      EXPECT_FALSE(e.contains("branch_id")) << "a single child is no branch: " << e;
    }
  EXPECT_EQ(children, 2u) << "the refused call started nothing";
  OperatorNode{lead.port}.call("POST", "/api/operator/sessions/lead2/cancel", lead.owner);
}

}  // namespace
}  // namespace sivo::e2e
