// A chat stream turn's first token does not wait on its quick read, through the built binary. The
// chat lane is a stand-in (the real engine cannot hold one request open on demand): it keeps the
// quick read ("phone_read") unanswered until it has streamed the turn's answer, and the read's
// time limit is set long, so a turn that asked the read first and waited for it would get no
// answer at all. On a lane that lends a slot to decision reads the read runs beside the answer on
// that slot; on a lane of one slot it follows the answer.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/testing/stub_http_server.h"
#include "node_harness.h"

namespace sivo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kMessage = "Say hello to me, please.";

// The chat lane: health, models and properties as the engine answers them; the turn's answer
// streamed; the quick read held until that answer has been sent; any other completion (the node's
// warm-ups and other reads) answered at once.
class HeldReadLane {
 public:
  struct Seen {
    bool answered = false;   // the turn's answer went out
    bool read_came = false;  // the quick read arrived
    bool read_came_after_answer = false;
    std::optional<json> read_slot;  // the read's "id_slot", when it had one
    std::optional<json> answer_slot;
  };

  uint16_t port() const { return server_.port(); }
  Seen seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  static bool is_quick_read(const json& body) {
    return body.contains("response_format") &&
           body["response_format"].value("json_schema", json::object()).value("name", "") == "phone_read";
  }
  static bool is_turn_answer(const json& body) {
    if (!body.value("stream", false) || !body.contains("messages") || !body["messages"].is_array() ||
        body["messages"].empty())
      return false;
    const json& last = body["messages"].back();
    return last.value("role", "") == "user" && last.value("content", "") == kMessage;
  }

  void answer(const testing::StubRequest& request, testing::StubConnection& c) {
    if (request.target == "/props") {
      c.send_response(200, "application/json", R"({"n_ctx":8192})");
      return;
    }
    if (request.method != "POST" || request.target != "/v1/chat/completions") {
      c.send_response(200, "application/json", R"({"status":"ok","data":[{"id":"standin.gguf"}]})");
      return;
    }
    const json body = json::parse(request.body, nullptr, false);
    if (is_quick_read(body)) {
      std::unique_lock lock(mutex_);
      seen_.read_came = true;
      seen_.read_came_after_answer = seen_.answered;
      if (body.contains("id_slot")) seen_.read_slot = body["id_slot"];
      // Held until the turn's answer has gone out; a minute bounds a turn that never asks for it.
      changed_.wait_for(lock, 60s, [this] { return seen_.answered; });
      lock.unlock();
      const json reading = {{"makes_media", "none"},       {"asks_about_this_machine", false},
                            {"work_kind", "conversation"}, {"device_action", nullptr},
                            {"device_target", nullptr},    {"device_argument", nullptr}};
      c.send_response(
          200, "application/json",
          json{{"choices", {{{"message", {{"role", "assistant"}, {"content", reading.dump()}}}}}}}.dump());
      return;
    }
    if (is_turn_answer(body)) {
      {
        std::lock_guard lock(mutex_);
        if (body.contains("id_slot")) seen_.answer_slot = body["id_slot"];
      }
      c.send_head(200, "text/event-stream");
      for (const char* piece : {"Hello", " there."})
        c.send("data: " + json{{"choices", {{{"delta", {{"content", piece}}}}}}}.dump() + "\n\n");
      c.send("data: " + json{{"choices", {{{"delta", json::object()}, {"finish_reason", "stop"}}}}}.dump() +
             "\n\n");
      c.send("data: [DONE]\n\n");
      {
        std::lock_guard lock(mutex_);
        seen_.answered = true;
      }
      changed_.notify_all();
      return;
    }
    c.send_response(200, "application/json",
                    json{{"choices", {{{"message", {{"role", "assistant"}, {"content", "ok"}}}}}}}.dump());
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  Seen seen_;
  testing::StubHttpServer server_{
      [this](const testing::StubRequest& request, testing::StubConnection& c) { answer(request, c); }};
};

// The token texts of a server-sent-events body, in order.
std::vector<std::string> tokens_of(const std::string& body) {
  std::vector<std::string> out;
  size_t pos = 0;
  while ((pos = body.find("data: ", pos)) != std::string::npos) {
    const size_t end = body.find("\n\n", pos);
    const std::string data =
        body.substr(pos + 6, end == std::string::npos ? std::string::npos : end - pos - 6);
    pos = end == std::string::npos ? body.size() : end;
    const json event = json::parse(data, nullptr, false);
    if (event.is_object() && event.value("type", "") == "token") out.push_back(event.value("content", ""));
  }
  return out;
}

TEST(ChatFirstToken, TheAnswerStreamsWhileTheQuickReadIsStillOpenOrBeforeItIsAsked) {
  struct Case {
    const char* label;
    std::optional<std::string> chat_slots;
    bool beside;  // the read runs beside the answer (else it follows it)
  };
  const Case cases[] = {
      {"a lane that lends its last slot to decision reads", "2", true},
      {"a lane of one slot", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir work;
    const fs::path data = work.path() / "data";
    HeldReadLane lane;
    const uint16_t port = free_port();
    // The quick read may take a minute: only the lane's hold ends it.
    NodeProcess node(headless_node_env(data, port, lane.port(), {{"SIVO_CHAT_QUICK_READ_MS", "60000"}}),
                     work.path());
    ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
    if (c.chat_slots) {
      ASSERT_TRUE(write_node_setting(data / "sivora.db", 1, "chat_slots", *c.chat_slots));
    }
    const std::string key = read_local_key(data);
    auto created = post_json_with_local_key(port, key, "/api/conversations", json{{"title", "t"}}.dump());
    ASSERT_TRUE(created && created->status == 200) << node.output();
    const int64_t cid = json::parse(created->body)["id"].get<int64_t>();

    const auto streamed =
        post_json_with_local_key(port, key, "/api/chat/stream",
                                 json{{"conversation_id", cid},
                                      {"model", "standin.gguf"},
                                      {"messages", {{{"role", "user"}, {"content", kMessage}}}}}
                                     .dump(),
                                 30s);
    ASSERT_TRUE(streamed && streamed->status == 200) << "no answer while the read was held\n"
                                                     << node.output();
    EXPECT_EQ(tokens_of(streamed->body), (std::vector<std::string>{"Hello", " there."})) << streamed->body;

    const HeldReadLane::Seen seen = lane.seen();
    ASSERT_TRUE(seen.answered) << node.output();
    ASSERT_TRUE(seen.read_came) << "the turn still reads the message\n" << node.output();
    if (c.beside) {
      // The read runs beside the answer on the lane's decision slot and leaves the conversation's
      // slot to the answer.
      EXPECT_EQ(seen.read_slot, json(1));
      EXPECT_EQ(seen.answer_slot, json(0));
    } else {
      EXPECT_TRUE(seen.read_came_after_answer);
      EXPECT_FALSE(seen.read_slot.has_value());
    }
  }
}

}  // namespace
}  // namespace sivo::e2e
