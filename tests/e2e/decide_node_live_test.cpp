// Decision reads through the built binary: /api/intent/preflight answers a canonical intent
// record (also when no lane can read it), and with SIVO_DECISION_LANE on, the first chat turn
// starts the decision lane on its port (the tiny model as SIVO_DECISION_GGUF), which is gone
// after the node's SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "http/testing/websocket_test_client.h"
#include "lanes/testing/lane_test_ports.h"
#include "lanes/testing/llama_assets.h"
#include "node_harness.h"

namespace sivo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// llama-server processes whose command line holds "--port", NUL, `port`.
size_t decision_engines_on(uint16_t port) {
  const std::string needle = std::string("--port") + '\0' + std::to_string(port) + '\0';
  size_t found = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::stringstream cmdline;
    cmdline << in.rdbuf();
    if (cmdline.str().find(needle) == std::string::npos) continue;
    std::error_code ec;
    if (fs::read_symlink(entry.path() / "exe", ec).filename() == "llama-server") ++found;
  }
  return found;
}

TEST(DecideNodeLive, PreflightAnswersAndTheDecisionLaneLivesWithTheNode) {
  SIVO_REQUIRE_LLAMA_ASSETS();
  TempDir work;
  const fs::path data = data_folder_with_tiny_model(work.path());
  const uint16_t port = lanes::test_ports::quiet_free_port();
  const uint16_t lane = lanes::test_ports::quiet_free_port();
  const uint16_t decision = lanes::test_ports::quiet_free_port();
  NodeProcess node(
      headless_node_env(data, port, lane,
                        {{"SIVO_LLAMA_SERVER_BIN", one_thread_engine(work.path()).string()},
                         {"SIVO_DECISION_LANE", "1"},
                         {"SIVO_DECISION_GGUF", lanes::lane_assets::tiny_model_for_tests().string()},
                         {"SIVO_DECISION_LANE_PORT", std::to_string(decision)}}),
      work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  const std::string key = read_local_key(data);
  const std::vector<std::pair<std::string, std::string>> owner = {{"x-sivo-local-key", key},
                                                                  {"Content-Type", "application/json"}};

  auto preflight = [&](const json& body) {
    auto reply = http_send(port, "POST", "/api/intent/preflight", owner, body.dump(), 30s);
    EXPECT_TRUE(reply.has_value());
    EXPECT_EQ(reply ? reply->status : 0, 200) << (reply ? reply->body : "");
    return reply ? json::parse(reply->body, nullptr, false) : json();
  };
  EXPECT_EQ(preflight({{"text", "   "}}), (json{{"intent", "chat"},
                                                {"confidence", 0},
                                                {"source", "server_conservative_fallback"},
                                                {"reason", "empty text"}}));
  const json record = preflight({{"text", "draw me a cat on a skateboard"}});
  const std::set<std::string> intents = {"chat",
                                         "operator_task",
                                         "media_generate_image",
                                         "media_generate_video",
                                         "media_model_setup_or_upgrade",
                                         "camera_or_screen_understanding",
                                         "app_setting_change",
                                         "model_switch",
                                         "web_research",
                                         "memory_request"};
  ASSERT_TRUE(record.is_object()) << record.dump();
  EXPECT_TRUE(intents.contains(record.value("intent", ""))) << record.dump();
  EXPECT_TRUE(record["confidence"].is_number() && record["confidence"] >= 0 && record["confidence"] <= 1);
  const std::set<std::string> sources = {"server_semantic_preflight", "server_semantic_label_preflight",
                                         "server_conservative_fallback"};
  EXPECT_TRUE(sources.contains(record.value("source", ""))) << record.dump();
  auto anonymous = http_send(port, "POST", "/api/intent/preflight", {{"Content-Type", "application/json"}},
                             R"({"text":"hi"})", 10s);
  ASSERT_TRUE(anonymous.has_value());
  EXPECT_EQ(anonymous->status, 401);

  // A chat turn's pre-think read starts the decision lane in the background.
  EXPECT_EQ(decision_engines_on(decision), 0u);
  auto signed_in = http_get(port, "/auth/auto?key=" + key);
  ASSERT_TRUE(signed_in.has_value());
  const std::string token = json::parse(signed_in->body).value("access_token", "");
  ASSERT_FALSE(token.empty()) << signed_in->body;
  auto made = http_send(port, "POST", "/api/conversations", owner, R"({"title":"decide"})", 10s);
  ASSERT_TRUE(made.has_value());
  const int64_t cid = json::parse(made->body).value("id", int64_t{0});
  auto opened = http::testing::connect_websocket(port, "/api/chat/ws?token=" + token);
  ASSERT_EQ(opened.status, 101) << opened.error;
  ASSERT_TRUE(
      opened.client->send_json({{"text", "Hello there"}, {"cid", cid}, {"client_message_id", "decide-1"}}));
  ASSERT_TRUE(node.wait_for_line("[DecisionLane] starting on port " + std::to_string(decision), 60s))
      << node.output();
  ASSERT_TRUE(node.wait_for_line("[DecisionLane] up on port " + std::to_string(decision), 120s))
      << node.output();
  EXPECT_EQ(decision_engines_on(decision), 1u);
  // The lane demands its per-launch key.
  auto bare = http_send(decision, "POST", "/v1/chat/completions", {{"Content-Type", "application/json"}},
                        R"({"messages":[{"role":"user","content":"x"}],"max_tokens":1})", 10s);
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->status, 401);

  opened.client->close();
  ASSERT_EQ(::kill(node.pid(), SIGTERM), 0);
  ASSERT_TRUE(node.wait_exit(30s).has_value()) << node.output();
  EXPECT_TRUE(wait_until([&] { return decision_engines_on(decision) == 0; }, 5s));
}

}  // namespace
}  // namespace sivo::e2e
