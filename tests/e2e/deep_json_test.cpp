// Deeply nested JSON through the built node: every entry point that reads JSON from a client
// refuses a document nested a hundred thousand levels deep (a request body) with a plain answer
// and drops a chat socket frame nested three hundred thousand deep unanswered, and the node goes on
// serving; so does the chat-facing web search when its search backend answers with such a document.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "core/testing/stub_http_server.h"
#include "http/testing/websocket_test_client.h"
#include "node_harness.h"

namespace sivo::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// `levels` arrays, one inside the other.
std::string nested_arrays(size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

class DeepJsonOverHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::filesystem::path data = work_.path() / "data";
    node_ = std::make_unique<NodeProcess>(headless_node_env(data, port_), work_.path());
    ASSERT_TRUE(node_->wait_for_line("[Sivo Server] Headless node running", 30s)) << node_->output();
    key_ = read_local_key(data);
    ASSERT_FALSE(key_.empty());
  }

  std::optional<HttpReply> post(const std::string& path, const std::string& body) {
    return http_send(port_, "POST", path, {{"x-sivo-local-key", key_}, {"Content-Type", "application/json"}},
                     body, 30s);
  }

  void expect_healthy(const std::string& after) {
    auto health = http_get(port_, "/health");
    ASSERT_TRUE(health.has_value()) << "no answer to /health after " << after << "\n" << node_->output();
    EXPECT_EQ(health->status, 200) << after;
  }

  TempDir work_;
  uint16_t port_ = free_port();
  std::unique_ptr<NodeProcess> node_;
  std::string key_;
};

TEST_F(DeepJsonOverHttp, EveryJsonEntryPointRefusesDeepNestingAndTheNodeGoesOn) {
  auto created = post("/api/conversations", R"({"title":"deep"})");
  ASSERT_TRUE(created.has_value());
  ASSERT_EQ(created->status, 200) << created->body;
  const int64_t cid = json::parse(created->body)["id"];

  const std::string deep = nested_arrays(100000);
  struct Case {
    std::string path;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"/api/conversations/" + std::to_string(cid) + "/messages",
       R"({"role":"user","content":"hi","attachments":)" + deep + "}"},
      {"/api/chat/admit",
       R"({"conversation_id":)" + std::to_string(cid) + R"(,"message":"hi","attachments":)" + deep + "}"},
      {"/api/chat", R"({"messages":[{"role":"user","content":"hi"},)" + deep + "]}"},
      {"/v1/chat/completions", R"({"model":"m","messages":)" + deep + "}"},
      {"/api/chat/stream", R"({"conversation_id":)" + std::to_string(cid) + R"(,"messages":)" + deep + "}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto reply = post(c.path, c.body);
    ASSERT_TRUE(reply.has_value()) << "no answer\n" << node_->output();
    EXPECT_EQ(reply->status, 400) << reply->body.substr(0, 300);
    EXPECT_NE(reply->body.find("JSON nested too deeply"), std::string::npos) << reply->body.substr(0, 300);
    expect_healthy(c.path);
  }

  // Nothing of the refused append was stored.
  auto stored = http_request(port_, "GET", "/api/conversations/" + std::to_string(cid) + "/messages",
                             {{"x-sivo-local-key", key_}});
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(json::parse(stored->body), json::array()) << stored->body;
}

TEST_F(DeepJsonOverHttp, AChatSocketFrameNestedTooDeeplyIsDroppedAndTheSessionGoesOn) {
  http::Headers headers;
  headers.add("x-sivo-local-key", key_);
  auto opened = http::testing::connect_websocket(port_, "/api/chat/ws", headers);
  ASSERT_EQ(opened.status, 101) << opened.error << " " << opened.body;
  auto& socket = *opened.client;
  ASSERT_TRUE(socket.send_text(R"({"text":"hi","attachments":)" + nested_arrays(300000) + "}"));
  // The frame is not a message: nothing answers it, and the control frame after it is answered.
  ASSERT_TRUE(socket.send_text(R"({"type":"voice_interrupt","reason":"probe"})"));
  const auto answered = socket.read_until_type("voice_ready", 30s);
  ASSERT_TRUE(answered.found) << node_->output();
  for (const json& event : answered.events) EXPECT_NE(event.value("type", ""), "error") << event.dump();
  EXPECT_FALSE(socket.closed());
  expect_healthy("the socket frame");
}

// A SearXNG stand-in on loopback answers the general search with one priced hit and the shopping
// category with results nested a hundred thousand levels deep: the node refuses that answer, logs
// the refusal, keeps the general hit and goes on serving.
TEST(DeepJsonFromOutside, ADeepSearchBackendAnswerIsRefusedAndTheNodeGoesOn) {
  std::mutex mutex;
  std::vector<std::string> targets;
  const std::string general = json{{"results",
                                    {{{"title", "Trail shoes price list"},
                                      {"url", "https://shoes.example/trail"},
                                      {"content", "Trail shoes from 80 EUR"}}}}}
                                  .dump();
  const std::string deep = R"({"results":[)" + nested_arrays(100000) + "]}";
  testing::StubHttpServer searxng([&](const testing::StubRequest& r, testing::StubConnection& c) {
    {
      std::lock_guard lock(mutex);
      targets.push_back(r.target);
    }
    const bool shopping = r.target.find("categories=shopping") != std::string::npos;
    c.send_response(200, "application/json", shopping ? deep : general);
  });

  TempDir work;
  const std::filesystem::path data = work.path() / "data";
  const uint16_t port = free_port();
  auto env = proxy_to_nowhere_env();
  env["SIVO_SEARXNG_URL"] = "http://127.0.0.1:" + std::to_string(searxng.port());
  NodeProcess node(headless_node_env(data, port, 0, env), work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  const std::string key = read_local_key(data);

  auto reply = http_send(port, "POST", "/api/search/web",
                         {{"x-sivo-local-key", key}, {"Content-Type", "application/json"}},
                         R"({"query":"price of trail shoes"})", 60s);
  ASSERT_TRUE(reply.has_value()) << "no answer: the node went down\n" << node.output();
  EXPECT_EQ(reply->status, 200) << reply->body.substr(0, 300);
  const json answer = json::parse(reply->body, nullptr, false);
  ASSERT_TRUE(answer.is_object()) << reply->body.substr(0, 300);
  // The refusal leaves the search as the general hits made it, and the log says why.
  EXPECT_FALSE(answer.contains("error")) << reply->body.substr(0, 300);
  EXPECT_TRUE(node.wait_for_line(
      "[Search] SearXNG shopping answer refused: JSON nested too deeply (more than 128 levels)", 5s))
      << node.output();
  ASSERT_TRUE(answer.contains("results") && answer["results"].is_array()) << reply->body.substr(0, 300);
  ASSERT_EQ(answer["results"].size(), 1u) << reply->body.substr(0, 300);
  EXPECT_EQ(answer["results"][0].value("url", ""), "https://shoes.example/trail");
  {
    std::lock_guard lock(mutex);
    EXPECT_TRUE(std::any_of(targets.begin(), targets.end(), [](const std::string& t) {
      return t.find("categories=shopping") != std::string::npos;
    })) << "the shopping search never asked the backend";
  }

  auto health = http_get(port, "/health");
  ASSERT_TRUE(health.has_value()) << "no answer to /health after the deep search answer\n" << node.output();
  EXPECT_EQ(health->status, 200);
}

}  // namespace
}  // namespace sivo::e2e
