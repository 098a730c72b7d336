// The operator request to an Ollama lane against a scripted Ollama server: overload retries, the
// VRAM unload on a 500, the text-mode switch for models without native tools, and the text-mode
// second try after an empty reply.
#include "operator/model/ollama_lane_request.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/log.h"
#include "operator/testing/operator_fixtures.h"

namespace sivo::operator_ {
namespace {

using namespace testing;

constexpr uint16_t kPort = 11434;

json ollama_reply(std::string content, std::optional<int> eval_count = 20) {
  json r{{"model", "qwen3:8b"},
         {"message", {{"role", "assistant"}, {"content", std::move(content)}}},
         {"done", true}};
  if (eval_count) r["eval_count"] = *eval_count;
  return r;
}

class OllamaLaneTest : public ::testing::Test {
 protected:
  struct Scripted {
    int status;
    std::string body;
  };

  void SetUp() override {
    server_ = std::make_unique<StubHttpServer>([this](const StubRequest& req, StubConnection& conn) {
      std::lock_guard lock(mutex_);
      requests_.push_back({req.target, req.body.empty() ? json() : json::parse(req.body)});
      if (req.target == "/api/ps") {
        conn.send_response(200, "application/json", ps_);
        return;
      }
      if (req.target == "/api/generate") {
        conn.send_response(200, "application/json", "{}");
        return;
      }
      Scripted next{500, "unscripted"};
      if (!script_.empty()) {
        next = script_.front();
        script_.pop_front();
      }
      conn.send_response(next.status, "application/json", next.body);
    });
    env_.set("SIVO_OPERATOR_DEBUG", "1");
  }
  std::optional<json> request(const json& prepared) {
    OperatorLaneServices s{http_, clock_, env_, OperatorLocalRequestServices{env_}};
    s.base_url = [this](uint16_t port) {
      EXPECT_EQ(port, kPort);
      return server_->url();
    };
    return request_ollama_lane(s, route_, prepared, kPort);
  }
  std::vector<std::pair<std::string, json>> chats() {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<std::string, json>> out;
    for (const auto& r : requests_) {
      if (r.first == "/api/chat") out.push_back(r);
    }
    return out;
  }

  log::Capture capture_;
  std::mutex mutex_;
  std::deque<Scripted> script_;
  std::vector<std::pair<std::string, json>> requests_;
  std::string ps_ = R"({"models":[]})";
  std::unique_ptr<StubHttpServer> server_;
  ManualClock clock_;
  HttpClient http_;
  MapEnv env_;
  OperatorCallRoute route_;
};

json prepared_body() {
  return json{{"model", "qwen3:8b"},
              {"max_tokens", 300},
              {"options", {{"num_ctx", 8192}}},
              {"messages", json::array({{{"role", "system"}, {"content", "rules"}},
                                        {{"role", "user"}, {"content", "go"}},
                                        {{"role", "system"}, {"content", "late"}}})}};
}

TEST_F(OllamaLaneTest, OverloadIsRetriedOnce) {
  script_ = {{503, "busy"}, {200, ollama_reply("hello").dump()}};
  const auto before = clock_.steady_now();
  auto reply = request(prepared_body());
  ASSERT_TRUE(reply) << route_.last_error;
  EXPECT_EQ((*reply)["message"]["content"], "hello");
  EXPECT_EQ((*reply)["done"], true);
  EXPECT_EQ(chats().size(), 2u);
  EXPECT_EQ(clock_.steady_now() - before, std::chrono::milliseconds(350));
  EXPECT_TRUE(capture_.contains("[OperatorDebug] Retryable Ollama status on port 11434 (attempt 1): 503"));
  // The late system message went in as a user note.
  EXPECT_EQ(chats()[0].second["messages"][2], (json{{"role", "user"}, {"content", "[system note] late"}}));

  script_ = {{503, "busy"}, {503, "busy"}, {200, ollama_reply("never").dump()}};
  EXPECT_FALSE(request(prepared_body()));
  EXPECT_EQ(route_.last_error, "Ollama on port 11434 returned 503");
  EXPECT_EQ(chats().size(), 4u);
}

TEST_F(OllamaLaneTest, ServerErrorUnloadsTheOtherModels) {
  ps_ =
      R"({"models":[{"name":"library/qwen3:8b"},{"name":"llama3:70b"},{"name":"mistral:7b"},{"name":"llama3:70b"}]})";
  script_ = {{500, "out of memory"}, {200, ollama_reply("after unload").dump()}};
  const auto before = clock_.steady_now();
  auto reply = request(prepared_body());
  ASSERT_TRUE(reply) << route_.last_error;
  EXPECT_EQ((*reply)["message"]["content"], "after unload");
  std::vector<json> unloads;
  for (const auto& [target, body] : requests_) {
    if (target == "/api/generate") unloads.push_back(body);
  }
  EXPECT_EQ(unloads, (std::vector<json>{{{"model", "llama3:70b"}, {"keep_alive", "0s"}},
                                        {{"model", "mistral:7b"}, {"keep_alive", "0s"}}}));
  EXPECT_EQ(clock_.steady_now() - before, std::chrono::milliseconds(700));
  EXPECT_TRUE(capture_.contains(
      "[OperatorDebug] Freed VRAM by unloading 2 model(s) on port 11434; retrying qwen3:8b"));
}

TEST_F(OllamaLaneTest, ModelWithoutToolsSwitchesToTextMode) {
  script_ = {
      {400, R"({"error":"registry.ollama.ai/library/gemma:2b does not support tools"})"},
      {200, ollama_reply("<tool_call>{\"name\":\"bash\",\"args\":{\"command\":\"ls\"}}</tool_call>").dump()}};
  json body = prepared_body();
  body["tools"] = json::array({{{"type", "function"}, {"function", {{"name", "bash"}}}}});
  body["tool_choice"] = "auto";
  auto reply = request(body);
  ASSERT_TRUE(reply) << route_.last_error;
  const auto sent = chats();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(sent[0].second.contains("tools"));
  EXPECT_FALSE(sent[1].second.contains("tools") || sent[1].second.contains("tool_choice"));
  EXPECT_EQ(sent[1].second["messages"][0]["content"], "rules\n\n" + std::string(text_tool_instruction()));
  EXPECT_EQ(text_tool_instruction().size(), 242u);

  script_ = {{400, R"({"error":"bad request"})"}};
  EXPECT_FALSE(request(body));
  EXPECT_EQ(route_.last_error, R"(Ollama on port 11434 returned 400: {"error":"bad request"})");
}

TEST_F(OllamaLaneTest, EmptyRepliesGetATextModeSecondTry) {
  struct Case {
    json first;
    bool second_try;
    std::string content;
  };
  const Case cases[] = {
      {ollama_reply("<think>only thoughts</think>"), true, "second answer"},
      {ollama_reply("ok", 0), true, "second answer"},
      {ollama_reply("ok", std::nullopt), true, "second answer"},
      {ollama_reply("ok", 12), false, "ok"},
  };
  for (const auto& c : cases) {
    const size_t before = chats().size();
    script_ = {{200, c.first.dump()}, {200, ollama_reply("second answer").dump()}};
    auto reply = request(prepared_body());
    ASSERT_TRUE(reply) << route_.last_error;
    EXPECT_EQ((*reply)["message"]["content"], c.content) << c.first;
    const auto sent = chats();
    ASSERT_EQ(sent.size(), before + (c.second_try ? 2 : 1)) << c.first;
    if (c.second_try) {
      EXPECT_EQ(sent.back().second["options"]["num_predict"], 512);
      EXPECT_FALSE(sent.back().second.contains("tools"));
    }
    script_.clear();
  }
  env_.set("SIVO_OLLAMA_NUM_PREDICT", "128");
  script_ = {{200, ollama_reply("").dump()}, {200, ollama_reply("").dump()}};
  auto reply = request(prepared_body());
  ASSERT_TRUE(reply) << "a failed second try keeps the first reply";
  EXPECT_EQ((*reply)["message"]["content"], "");
  EXPECT_EQ(chats().back().second["options"]["num_predict"], 128);
}

TEST_F(OllamaLaneTest, TransportErrorsAndUnreadableReplies) {
  script_ = {{200, "not json"}};
  EXPECT_FALSE(request(prepared_body()));
  EXPECT_TRUE(route_.last_error.starts_with("JSON parse error on port 11434: ")) << route_.last_error;

  server_->stop();  // refused twice: one retry, then the port fails
  EXPECT_FALSE(request(prepared_body()));
  EXPECT_TRUE(route_.last_error.starts_with("HTTP error on port 11434: ")) << route_.last_error;
  EXPECT_TRUE(
      capture_.contains("[OperatorDebug] Retryable Ollama transport error on port 11434 (attempt 1): "));
}

}  // namespace
}  // namespace sivo::operator_
