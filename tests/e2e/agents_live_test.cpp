// Agents through the built binary, with the tiny model on the real main lane: the owner creates and
// changes an agent and hands it tasks; a direct task is answered by the device's model, an operator
// task becomes an operator job (its lane a stand-in that holds the run, then refuses it), and after
// each run the agent is idle again with the run counted. Two assignments in the same second get
// two runs. Another account changes nothing and sees only its own agents.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>

#include "lanes/testing/lane_test_ports.h"
#include "lanes/testing/llama_assets.h"
#include "node_harness.h"
#include "operator_node.h"

namespace sivo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

json runs_of(const OperatorNode& n, const std::string& token) {
  return n.call("GET", "/api/agents/writer/runs", token).second.value("runs", json::array());
}

TEST(AgentsLive, AssignedTasksRunDirectOrThroughTheOperatorAndLeaveTheAgentIdle) {
  SIVO_REQUIRE_LLAMA_ASSETS();
  TempDir work;
  const fs::path data = data_folder_with_tiny_model(work.path());
  const uint16_t port = lanes::test_ports::quiet_free_port();
  const uint16_t lane = lanes::test_ports::quiet_free_port();
  HeldLane operator_lane;
  NodeProcess node(headless_node_env(data, port, lane,
                                     {{"SIVO_OPERATOR_LLAMA_PORT", std::to_string(operator_lane.port())},
                                      {"SIVO_DECISION_LANE_PORT", std::to_string(free_port())},
                                      {"SIVO_TAGGER_PORT", std::to_string(free_port())},
                                      {"SIVO_PROFILE_DIR", (data.parent_path() / "home").string()},
                                      {"SIVO_LLAMA_SERVER_BIN",
                                       one_thread_engine(data.parent_path(), short_replies()).string()}}),
                   work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  const auto tokens = sign_in_owner_and_guest(port, node.output());
  ASSERT_FALSE(tokens.owner.empty());
  ASSERT_FALSE(tokens.guest.empty());
  const OperatorNode n{port};
  const auto switched =
      n.call("POST", "/api/models/switch", tokens.owner, R"({"model_name":"tiny-llama.gguf","load":true})");
  ASSERT_EQ(switched.first, 200) << switched.second;
  ASSERT_TRUE(wait_until([&] { return lane_reported_ready(port, lane); }, 200s)) << node.output();

  const auto made =
      n.call("POST", "/api/agents", tokens.owner, json{{"name", "Writer"}, {"role", "writer"}}.dump());
  ASSERT_EQ(made.second.value("id", ""), "writer") << made.second;
  EXPECT_EQ(made.second["status"], "idle");
  EXPECT_EQ(
      n.call("POST", "/api/agents", tokens.owner, json{{"name", "Writer"}}.dump()).second.value("error", ""),
      "agent already exists");

  // Another account: refused by the routes' rule, and nothing of the owner's agent changes.
  EXPECT_EQ(n.call("PUT", "/api/agents/writer", tokens.guest, json{{"description", "taken"}}.dump()).first,
            403);
  EXPECT_EQ(n.call("POST", "/api/agents/writer/assign", tokens.guest, json{{"task", "x"}}.dump()).first, 403);
  EXPECT_EQ(n.call("DELETE", "/api/agents/writer", tokens.guest).first, 403);
  for (const auto& agent : n.call("GET", "/api/agents", tokens.guest).second)
    EXPECT_NE(agent.value("id", ""), "writer") << "another account's list is its own";

  const auto changed = n.call("PUT", "/api/agents/writer", tokens.owner,
                              json{{"description", "drafts short notes"}, {"timeout_sec", 60}}.dump());
  EXPECT_EQ(changed.second.value("description", ""), "drafts short notes") << changed.second;
  EXPECT_EQ(changed.second.value("timeout_sec", 0), 60);
  EXPECT_EQ(n.call("POST", "/api/agents/writer/assign", tokens.owner, json{{"task", ""}}.dump()).second,
            (json{{"error", "task required"}}));
  EXPECT_EQ(n.call("POST", "/api/agents/nobody/assign", tokens.owner, json{{"task", "x"}}.dump()).second,
            (json{{"error", "agent not found"}, {"id", "nobody"}}));

  // Two direct tasks at once: two runs, each answered by the device's model.
  std::set<std::string> ids;
  for (const char* task : {"Write one line about rain.", "Write one line about snow."}) {
    const auto assigned = n.call("POST", "/api/agents/writer/assign", tokens.owner,
                                 json{{"task", task}, {"mode", "answer"}}.dump());
    ASSERT_EQ(assigned.second.value("status", ""), "running") << assigned.second;
    ids.insert(assigned.second.value("run_id", ""));
  }
  EXPECT_EQ(ids.size(), 2u);
  EXPECT_EQ(n.call("GET", "/api/agents/writer", tokens.owner).second["status"], "running");
  json runs;
  ASSERT_TRUE(wait_until(
      [&] {
        runs = runs_of(n, tokens.owner);
        return runs.size() == 2 && runs[0]["status"] != "running" && runs[1]["status"] != "running";
      },
      120s))
      << runs << node.output();
  for (const auto& run : runs) {
    EXPECT_EQ(run["status"], "done") << run;
    EXPECT_FALSE(run["output_summary"].get<std::string>().empty()) << run;
    EXPECT_EQ(run["model"], "the model on this device");
  }
  json detail = n.call("GET", "/api/agents/writer", tokens.owner).second;
  EXPECT_EQ(detail["status"], "idle");
  EXPECT_EQ(detail["budget"]["total_runs"], 2);
  EXPECT_EQ(detail["runs"].size(), 2u);

  // An operator task: a job on the operator's queue, held on its lane until the test lets go.
  const auto by_operator = n.call("POST", "/api/agents/writer/assign", tokens.owner,
                                  json{{"task", kPageTask}, {"mode", " Build "}}.dump());
  ASSERT_EQ(by_operator.second.value("status", ""), "running") << by_operator.second;
  ASSERT_TRUE(operator_lane.wait_held(60s)) << node.output();
  EXPECT_EQ(runs_of(n, tokens.owner)[2]["status"], "running");
  operator_lane.release();
  ASSERT_TRUE(wait_until([&] { return runs_of(n, tokens.owner)[2]["status"] != "running"; }, 120s))
      << node.output();
  const json last = runs_of(n, tokens.owner)[2];
  EXPECT_EQ(last["status"], "error") << last;
  EXPECT_EQ(last["output_summary"], "Operator sub-agent finished with status: failed");
  detail = n.call("GET", "/api/agents/writer", tokens.owner).second;
  EXPECT_EQ(detail["status"], "idle");
  EXPECT_EQ(detail["budget"]["total_runs"], 3);
}

}  // namespace
}  // namespace sivo::e2e
