// The chat's "/workflow" through the built binary, on the real tiny-model lane: a blank task is
// answered with the usage line; a task runs three default branches and a synthesis, each workflow
// event relayed with the job's id before the turn's "done", and the job is the account's.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "http/testing/websocket_test_client.h"
#include "lanes/testing/lane_test_ports.h"
#include "lanes/testing/llama_assets.h"
#include "node_harness.h"
#include "operator_node.h"

namespace sivo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

TEST(SwarmChatLive, WorkflowFromTheChatRelaysEachEventBeforeDone) {
  SIVO_REQUIRE_LLAMA_ASSETS();
  TempDir work;
  const fs::path data = data_folder_with_tiny_model(work.path());
  const uint16_t port = lanes::test_ports::quiet_free_port();
  const uint16_t lane = lanes::test_ports::quiet_free_port();
  NodeProcess node(headless_node_env(data, port, lane,
                                     {{"SIVO_DECISION_LANE_PORT", std::to_string(free_port())},
                                      {"SIVO_TAGGER_PORT", std::to_string(free_port())},
                                      {"SIVO_LLAMA_SERVER_BIN",
                                       one_thread_engine(data.parent_path(), short_replies(60)).string()}}),
                   work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  const auto tokens = sign_in_owner_and_guest(port, node.output());
  ASSERT_FALSE(tokens.owner.empty());
  const OperatorNode n{port};
  ASSERT_EQ(
      n.call("POST", "/api/models/switch", tokens.owner, R"({"model_name":"tiny-llama.gguf","load":true})")
          .first,
      200);
  ASSERT_TRUE(wait_until([&] { return lane_reported_ready(port, lane); }, 200s)) << node.output();
  // The lane answers first: the device's model is the chat lane's own engine.
  ASSERT_EQ(
      n.call("POST", "/api/settings", tokens.owner, json{{"active_model", "local/tiny-llama.gguf"}}.dump())
          .first,
      200);

  auto opened = http::testing::connect_websocket(port, "/api/chat/ws?token=" + tokens.owner);
  ASSERT_EQ(opened.status, 101) << opened.error;
  auto& socket = *opened.client;
  ASSERT_TRUE(socket.send_json(json{{"text", "/workflow  "}, {"client_message_id", "u1"}}));
  auto usage = socket.read_until_type("done", 60s);
  ASSERT_TRUE(usage.found) << node.output();
  EXPECT_EQ(usage.events.back()["content"], "Usage: /workflow <task to fan out and synthesize>");

  ASSERT_TRUE(socket.send_json(json{{"text", "/workflow tidy the garage"}, {"client_message_id", "u2"}}));
  auto run = socket.read_until_type("done", 300s);
  ASSERT_TRUE(run.found) << node.output();
  std::vector<std::string> relayed;
  int64_t job = 0;
  for (const auto& e : run.events) {
    if (e.value("type", "") == "job_created") job = e["job_id"].get<int64_t>();
    if (e.value("type", "") == "workflow_event") {
      relayed.push_back(e["event_type"]);
      EXPECT_EQ(e["job_id"], job);
    }
  }
  ASSERT_GT(job, 0);
  EXPECT_EQ(std::count(relayed.begin(), relayed.end(), "workflow_branch_start"), 3);
  EXPECT_EQ(relayed.front(), "workflow_started");
  EXPECT_EQ(relayed.back(), "workflow_done");
  const json& done = run.events.back();
  EXPECT_TRUE(done["content"].get<std::string>().starts_with(
      "Workflow complete. [Open in Rarerorid](/rarerorid.html?job="));
  EXPECT_EQ(done["workflow"]["branch_results"].size(), 3u);
  EXPECT_EQ(done["workflow"]["job_id"], job);
  // The job the chat ran is the account's, followed like any other.
  const auto stored = n.call("GET", "/api/swarm/jobs/" + std::to_string(job), tokens.owner).second;
  EXPECT_EQ(stored["pipeline"], "workflow");
  EXPECT_EQ(stored["events"].back()["event_type"], "workflow_done");
  EXPECT_EQ(n.call("GET", "/api/swarm/jobs/" + std::to_string(job), tokens.guest).second,
            (json{{"error", "job not found"}}));
}

}  // namespace
}  // namespace sivo::e2e
