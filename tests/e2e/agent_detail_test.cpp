// One agent's page through the built binary: its record, its two instruction files, its settings
// gathered under "config", and the oldest fifty of its stored runs; a stored run list with a
// damaged record reads as no runs at all.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "node_harness.h"
#include "operator_node.h"

namespace sivo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

json stored_run(int n) {
  return json{{"run_id", "r" + std::to_string(n)},
              {"agent_id", "writer"},
              {"status", "done"},
              {"input_summary", "task " + std::to_string(n)},
              {"output_summary", "answer"},
              {"started_at", 1000 + n},
              {"ended_at", 1001 + n},
              {"duration_sec", 1},
              {"input_tokens", 0},
              {"output_tokens", 0},
              {"issue_ids", json::array()}};
}

TEST(AgentDetail, TheRecordItsFilesItsConfigAndTheOldestFiftyRuns) {
  TempDir work;
  const fs::path data = work.path() / "data";
  const uint16_t port = free_port();
  NodeProcess node(headless_node_env(data, port), work.path());
  ASSERT_TRUE(node.wait_for_line("Headless node running", 20s)) << node.output();
  const auto tokens = sign_in_owner_and_guest(port, node.output());
  ASSERT_FALSE(tokens.owner.empty());
  const OperatorNode n{port};
  ASSERT_EQ(n.call("POST", "/api/agents", tokens.owner, json{{"name", "Writer"}}.dump()).second.value("id", ""),
            "writer");

  json runs = json::array();
  for (int i = 1; i <= 60; ++i) runs.push_back(stored_run(i));
  ASSERT_TRUE(write_node_setting(data / "sivora.db", 1, "agent_runs_writer", runs.dump()));

  const auto [status, detail] = n.call("GET", "/api/agents/writer", tokens.owner);
  ASSERT_EQ(status, 200) << detail;
  EXPECT_EQ(detail["id"], "writer");
  EXPECT_EQ(detail["name"], "Writer");
  const json& files = detail["instructions"]["files"];
  ASSERT_EQ(files.size(), 2u) << detail["instructions"];
  EXPECT_EQ(files[0]["name"], "AGENTS.md");
  EXPECT_EQ(files[0]["entry"], true);
  EXPECT_EQ(files[0]["size"], files[0]["content"].get<std::string>().size());
  EXPECT_EQ(files[1]["name"], "HEARTBEAT.md");
  EXPECT_FALSE(files[1].contains("entry"));
  const json& config = detail["config"];
  EXPECT_TRUE(config.contains("context_window_override") && config["context_window_override"].is_null()) << config;
  EXPECT_TRUE(config["permissions"].contains("can_create_agents")) << config;
  EXPECT_TRUE(config["permissions"].contains("can_assign_tasks")) << config;
  EXPECT_TRUE(config.contains("allowed_tools")) << config;
  for (const char* key : {"permissions", "allowed_tools", "timeout_sec"}) EXPECT_FALSE(detail.contains(key)) << key;
  EXPECT_EQ(config["timeout"], 600);
  EXPECT_TRUE(detail["budget"].contains("total_runs")) << detail["budget"];
  ASSERT_EQ(detail["runs"].size(), 50u);
  EXPECT_EQ(detail["runs"][0]["run_id"], "r1");
  EXPECT_EQ(detail["runs"][49]["run_id"], "r50");
  EXPECT_EQ(detail["runs"][0]["model"], "") << "a run stored without its model reads with an empty one";

  const json listed = n.call("GET", "/api/agents/writer/runs", tokens.owner).second;
  EXPECT_EQ(listed["agent_id"], "writer");
  ASSERT_EQ(listed["runs"].size(), 50u);
  EXPECT_EQ(listed["runs"][49]["run_id"], "r50");
  EXPECT_EQ(n.call("GET", "/api/agents/nobody/runs", tokens.owner).second,
            (json{{"agent_id", "nobody"}, {"runs", json::array()}}));
  EXPECT_EQ(n.call("GET", "/api/agents/nobody", tokens.owner).second,
            (json{{"error", "agent not found"}, {"id", "nobody"}}));

  // One record without its issue list: the whole stored list reads as none.
  runs[3].erase("issue_ids");
  ASSERT_TRUE(write_node_setting(data / "sivora.db", 1, "agent_runs_writer", runs.dump()));
  EXPECT_EQ(n.call("GET", "/api/agents/writer", tokens.owner).second["runs"], json::array());
}

}  // namespace
}  // namespace sivo::e2e
