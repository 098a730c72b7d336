// Whose engine a node's chat goes to, through the built binary: an engine someone else runs on the
// lane port before the node starts (here a stand-in that answers like an engine started by hand
// without a key, and records every request it gets) is never the node's lane. The node says so in
// its log, takes another port for its lane and sends the stranger nothing, not even a probe; the
// person's chat never reaches it. The same engine named by the owner (SIVO_EXTERNAL_ENGINE_URLS)
// is the lane, and the chat is answered there.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/testing/stub_http_server.h"
#include "node_harness.h"

namespace sivo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kAnswer = "Answered by the engine on the port.";

// An engine as someone starts it by hand: no key, its health, model list and properties open to
// anyone, and every chat completion answered (streamed or whole) with kAnswer. It keeps the method
// and path of every request it is sent.
class RecordingEngine {
 public:
  uint16_t port() const { return server_.port(); }
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  size_t chat_requests() {
    size_t n = 0;
    for (const std::string& r : requests()) n += r == "POST /v1/chat/completions" ? 1 : 0;
    return n;
  }

 private:
  void answer(const testing::StubRequest& request, testing::StubConnection& c) {
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request.method + " " + request.target);
    }
    if (request.target == "/props") {
      c.send_response(200, "application/json", R"({"n_ctx":8192,"model_path":"standin.gguf"})");
      return;
    }
    if (request.method != "POST" || request.target != "/v1/chat/completions") {
      c.send_response(200, "application/json", R"({"status":"ok","data":[{"id":"standin.gguf"}]})");
      return;
    }
    const json body = json::parse(request.body, nullptr, false);
    if (body.is_object() && body.value("stream", false)) {
      c.send_head(200, "text/event-stream");
      c.send("data: " + json{{"choices", {{{"delta", {{"content", kAnswer}}}}}}}.dump() + "\n\n");
      c.send("data: " + json{{"choices", {{{"delta", json::object()}, {"finish_reason", "stop"}}}}}.dump() +
             "\n\n");
      c.send("data: [DONE]\n\n");
      return;
    }
    c.send_response(200, "application/json",
                    json{{"choices", {{{"message", {{"role", "assistant"}, {"content", kAnswer}}}}}}}.dump());
  }

  std::mutex mutex_;
  std::vector<std::string> requests_;
  testing::StubHttpServer server_{
      [this](const testing::StubRequest& request, testing::StubConnection& c) { answer(request, c); }};
};

TEST(LaneOwner, AnEngineSomeoneElseRunsOnTheLanePortGetsNothingUnlessTheOwnerNamedIt) {
  struct Case {
    const char* what;
    bool named;
  };
  const Case cases[] = {{"a stranger's engine", false}, {"an engine the owner named", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir work;
    RecordingEngine engine;
    const fs::path data = work.path() / "data";
    const uint16_t port = free_port();
    const std::string url = fmt::format("http://127.0.0.1:{}", engine.port());
    // A turn waits for a lane that is not serving only briefly: the stranger's case has none.
    const std::map<std::string, std::string> named = {{"SIVO_EXTERNAL_ENGINE_URLS", c.named ? url : ""},
                                                      {"SIVO_LOCAL_LANE_RELOAD_WAIT_SECS", "5"}};
    {
      NodeProcess first(headless_node_env(data, port, engine.port(), named), work.path());
      ASSERT_TRUE(first.wait_for_line("[Sivo Server] Headless node running", 30s)) << first.output();
    }
    ASSERT_TRUE(write_node_setting(data / "sivora.db", 1, "active_model", "standin.gguf"));
    NodeProcess node(headless_node_env(data, port, engine.port(), named), work.path());
    ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
    const std::string held =
        fmt::format("[Sivo] lane port {} is held by an engine that is not this node's", engine.port());
    EXPECT_EQ(node.output().find(held) != std::string::npos, !c.named) << node.output();
    auto report = health_report(port);
    ASSERT_TRUE(report && report->status == 200);
    const json health = json::parse(report->body);
    ASSERT_TRUE(health["llama_port"].is_number()) << health.dump();
    EXPECT_EQ(health["llama_port"].get<uint16_t>() == engine.port(), c.named) << health.dump();

    const std::string key = read_local_key(data);
    auto created = post_json_with_local_key(port, key, "/api/conversations", json{{"title", "t"}}.dump());
    ASSERT_TRUE(created && created->status == 200) << node.output();
    const int64_t cid = json::parse(created->body)["id"].get<int64_t>();
    const auto streamed = post_json_with_local_key(
        port, key, "/api/chat/stream",
        json{{"conversation_id", cid},
             {"model", "standin.gguf"},
             {"messages",
              {{{"role", "user"}, {"content", "My account number is 4417. What is 12 times 12?"}}}}}
            .dump(),
        60s);
    ASSERT_TRUE(streamed && streamed->status == 200) << node.output();
    if (c.named) {
      EXPECT_GE(engine.chat_requests(), 1u) << node.output();
      EXPECT_NE(streamed->body.find(kAnswer), std::string::npos) << streamed->body;
    } else {
      EXPECT_EQ(engine.requests(), std::vector<std::string>{}) << node.output();
      EXPECT_EQ(streamed->body.find(kAnswer), std::string::npos) << streamed->body;
      EXPECT_NE(streamed->body.find("\"type\":\"error\""), std::string::npos) << streamed->body;
    }
  }
}

}  // namespace
}  // namespace sivo::e2e
