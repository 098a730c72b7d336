// The intent-router lane through the built binary with the real engine and the tiny model: while
// an operator run works (its lane a stand-in that holds it), a chat message for the operator makes
// the node start the lane on its port with a key of its own, and the next message uses the lane
// that answers: one start.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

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

TEST(PrethinkLane, AMessageWhileARunWorksStartsTheLaneOnceAndTheNextUsesIt) {
  SIVO_REQUIRE_LLAMA_ASSETS();
  TempDir work;
  const fs::path data = work.path() / "data";
  fs::create_directories(data);
  const uint16_t port = lanes::test_ports::quiet_free_port();
  const uint16_t router = lanes::test_ports::quiet_free_port();
  HeldLane operator_lane;
  NodeProcess node(
      headless_node_env(data, port, free_port(),
                        {{"SIVO_OPERATOR_LLAMA_PORT", std::to_string(operator_lane.port())},
                         {"SIVO_DECISION_LANE_PORT", std::to_string(free_port())},
                         {"SIVO_TAGGER_PORT", std::to_string(free_port())},
                         {"SIVO_PROFILE_DIR", (work.path() / "home").string()},
                         {"SIVO_LLAMA_SERVER_BIN", one_thread_engine(work.path(), {}).string()},
                         {"SIVO_PRETHINK", "1"},
                         {"SIVO_PRETHINK_GGUF", lanes::lane_assets::tiny_model_for_tests().string()},
                         {"SIVO_PRETHINK_LANE_PORT", std::to_string(router)}}),
      work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  const auto tokens = sign_in_owner_and_guest(port, node.output());
  ASSERT_FALSE(tokens.owner.empty());
  const OperatorNode n{port};
  const auto started = n.call("POST", "/api/sessions", tokens.owner, json{{"task", kPageTask}}.dump());
  ASSERT_EQ(started.second.value("ok", false), true) << started.second;
  ASSERT_TRUE(operator_lane.wait_held(60s)) << node.output();

  const std::string start_line =
      "[Sivo-Prethink 1.0] starting intent-router lane on port " + std::to_string(router);
  for (const char* question : {"/operator how far along is it?", "/operator is it nearly done?"}) {
    auto opened = http::testing::connect_websocket(port, "/api/chat/ws?token=" + tokens.owner);
    ASSERT_EQ(opened.status, 101) << opened.error;
    ASSERT_TRUE(opened.client->send_json(json{{"text", question}}));
    const auto replied = opened.client->read_until_type("done", 120000ms);
    ASSERT_TRUE(replied.found) << node.output();
    EXPECT_FALSE(replied.events.back().value("content", "").empty()) << replied.events.back();
  }
  EXPECT_EQ(count_of(node.output(), start_line), 1u) << node.output();
  // The lane is up, and it answers a completion only with the node's key.
  const auto health = http_get(router, "/health");
  ASSERT_TRUE(health) << node.output();
  EXPECT_EQ(health->status, 200);
  const auto unkeyed = http_send(router, "POST", "/completion", {{"Content-Type", "application/json"}},
                                 R"({"prompt":"hi","n_predict":1})", 30s);
  ASSERT_TRUE(unkeyed);
  EXPECT_EQ(unkeyed->status, 401) << unkeyed->body;
  operator_lane.release();
}

}  // namespace
}  // namespace sivo::e2e
