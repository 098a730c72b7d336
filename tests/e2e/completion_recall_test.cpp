// What the person's memory holds on a message reaches the engine on every local road (the chat
// socket, POST /api/chat/stream, POST /v1/chat/completions finished and streamed): through the
// built binary with a stand-in chat lane that keeps the messages of each request that asks the
// person's question. A fact saved to the owner's memory is at the end of the system text of the
// question's request, under the known-facts head and without the node's dressing, and the question
// reaches the lane as the person wrote it: a small model reads facts there as its own context,
// where a note in the message is what it writes back. Nothing of a memory reaches the lane for a
// question it does not bear on.
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "chat/reply/node_texts.h"
#include "db/memory/memory_turn_recall.h"
#include "http/testing/websocket_test_client.h"
#include "node_harness.h"
#include "stand_in_chat_lane.h"

namespace sivo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::string_view kAnswer = "She lives in Lisbon.";

// The chat lane: every chat request is answered with kAnswer in the form it was asked in; the
// messages of those whose latest user message holds `question` are kept.
class RecordingLane {
 public:
  uint16_t port() const { return server_.port(); }
  void ask_about(std::string question) {
    std::lock_guard lock(mutex_);
    question_ = std::move(question);
  }
  std::vector<json> asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  void answer(const testing::StubRequest& request, testing::StubConnection& c) {
    const std::optional<json> body = chat_request_body(request, c);
    if (!body) return;
    const json messages = body->value("messages", json::array());
    {
      std::lock_guard lock(mutex_);
      if (!question_.empty() && last_user_text(messages).find(question_) != std::string::npos)
        asked_.push_back(messages);
    }
    if (!body->value("stream", false)) {
      send_finished_reply(c, kAnswer);
      return;
    }
    c.send_head(200, "text/event-stream");
    send_stream_piece(c, kAnswer);
    send_stream_end(c);
  }

  std::mutex mutex_;
  std::string question_;
  std::vector<json> asked_;
  testing::StubHttpServer server_{
      [this](const testing::StubRequest& request, testing::StubConnection& c) { answer(request, c); }};
};

// The content of a finished completion, or the streamed one's delta contents joined.
std::string completion_text(const std::string& body, bool stream) {
  std::string text;
  const json::json_pointer at(stream ? "/choices/0/delta/content" : "/choices/0/message/content");
  auto take = [&](const json& object) {
    if (object.is_object() && object.contains(at) && object.at(at).is_string()) text += object.at(at).get<std::string>();
  };
  if (!stream) {
    take(json::parse(body, nullptr, false));
    return text;
  }
  for (size_t pos = body.find("data: "); pos != std::string::npos; pos = body.find("data: ", pos)) {
    const size_t end = body.find("\n\n", pos);
    take(json::parse(body.substr(pos + 6, end == std::string::npos ? end : end - pos - 6), nullptr, false));
    pos = end == std::string::npos ? body.size() : end;
  }
  return text;
}

// The text the page shows of a socket turn: its tokens, or what a replace or the "done" gave.
std::string socket_turn_text(uint16_t port, const std::string& token, int64_t cid, const std::string& question) {
  auto opened = http::testing::connect_websocket(port, "/api/chat/ws?token=" + token);
  if (!opened.client) return {};
  auto& chat = opened.client;
  if (!chat->send_json({{"text", question}, {"cid", cid}, {"client_message_id", "recall-" + std::to_string(cid)}}))
    return {};
  std::string shown;
  for (;;) {
    const std::optional<json> event = chat->read_json(60s);
    if (!event) return shown;
    const std::string type = event->value("type", "");
    if (type == "token" && (*event)["content"].is_string()) shown += (*event)["content"].get<std::string>();
    if (type == "replace" && (*event)["text"].is_string()) shown = (*event)["text"].get<std::string>();
    if (type == "done") {
      if (event->contains("content") && (*event)["content"].is_string() &&
          !(*event)["content"].get<std::string>().empty())
        shown = (*event)["content"].get<std::string>();
      return shown;
    }
  }
}

// The token events' contents of a POST /api/chat/stream reply, joined (a replace takes their place).
std::string chat_stream_text(const std::string& body) {
  std::string shown;
  for (size_t pos = body.find("data: "); pos != std::string::npos; pos = body.find("data: ", pos)) {
    const size_t end = body.find("\n\n", pos);
    const json event = json::parse(body.substr(pos + 6, end == std::string::npos ? end : end - pos - 6), nullptr, false);
    pos = end == std::string::npos ? body.size() : end;
    if (!event.is_object()) continue;
    if (event.value("type", "") == "token" && event["content"].is_string()) shown += event["content"].get<std::string>();
    if (event.value("type", "") == "replace" && event["text"].is_string()) shown = event["text"].get<std::string>();
  }
  return shown;
}

TEST(CompletionRecall, AFactInMemoryReachesTheEngineInTheSystemTextOnEveryLocalRoad) {
  TempDir work;
  const fs::path data = work.path() / "data";
  RecordingLane lane;
  const uint16_t port = free_port();
  NodeProcess node(headless_node_env(data, port, lane.port()), work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  const auto tokens = sign_in_owner_and_guest(port, node.output());
  ASSERT_FALSE(tokens.owner.empty()) << node.output();
  const std::vector<std::pair<std::string, std::string>> headers = {{"Authorization", "Bearer " + tokens.owner},
                                                                    {"Content-Type", "application/json"}};
  const auto saved = http_send(port, "POST", "/api/memory", headers,
                               json{{"value", "My sister Ana lives in Lisbon"}, {"type", "fact"}}.dump(), 10s);
  ASSERT_TRUE(saved && saved->status == 200) << (saved ? saved->body : node.output());

  const std::string key = read_local_key(data);
  auto conversation = [&] {
    const auto created = post_json_with_local_key(port, key, "/api/conversations", json{{"title", "t"}}.dump());
    return created && created->status == 200 ? json::parse(created->body)["id"].get<int64_t>() : int64_t{0};
  };

  enum class Road { v1, socket, chat_stream };
  struct Case {
    const char* what;
    Road road;
    std::string question;
    bool stream;
    bool recalled;  // the fact is in the question's request
  };
  const std::vector<Case> cases = {
      {"v1 finished, a question the fact answers", Road::v1, "Where does my sister live?", false, true},
      {"v1 streamed, a question the fact answers", Road::v1, "In which city does my sister live?", true, true},
      {"v1 streamed, a question the fact has nothing to do with", Road::v1, "What is the boiling point of water?",
       true, false},
      {"the chat socket, a question the fact answers", Road::socket, "Which city does my sister Ana live in?", true,
       true},
      {"the chat stream, a question the fact answers", Road::chat_stream, "Tell me where my sister Ana lives.", true,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    lane.ask_about(c.question);
    const size_t before = lane.asked().size();
    std::string shown;
    if (c.road == Road::v1) {
      const json body = {{"stream", c.stream}, {"messages", {{{"role", "user"}, {"content", c.question}}}}};
      const auto reply = http_send(port, "POST", "/v1/chat/completions", headers, body.dump(), 60s);
      ASSERT_TRUE(reply && reply->status == 200) << (reply ? reply->body : node.output());
      shown = completion_text(reply->body, c.stream);
    } else if (c.road == Road::socket) {
      const int64_t cid = conversation();
      ASSERT_GT(cid, 0) << node.output();
      shown = socket_turn_text(port, tokens.owner, cid, c.question);
    } else {
      const int64_t cid = conversation();
      ASSERT_GT(cid, 0) << node.output();
      const json body = {{"conversation_id", cid}, {"request_id", "recall-stream"},
                         {"messages", {{{"role", "user"}, {"content", c.question}}}}};
      const auto reply = post_json_with_local_key(port, key, "/api/chat/stream", body.dump(), 60s);
      ASSERT_TRUE(reply && reply->status == 200) << (reply ? reply->body : node.output());
      shown = chat_stream_text(reply->body);
    }
    EXPECT_EQ(shown, kAnswer) << node.output();
    const std::vector<json> asked = lane.asked();
    ASSERT_GT(asked.size(), before) << node.output();
    const json& messages = asked[before];
    // The question goes as the person wrote it (with no fact of theirs after it).
    const std::string last = last_user_text(messages);
    EXPECT_EQ(last.find(c.question), 0u) << last;
    EXPECT_EQ(last.find("Lisbon"), std::string::npos) << last;
    ASSERT_TRUE(messages.is_array() && !messages.empty() && messages[0].value("role", "") == "system") << messages;
    const std::string system = messages[0].value("content", "");
    EXPECT_EQ(system.find(std::string(chat::kKnownFactsHead) + "\n- My sister Ana lives in Lisbon") !=
                  std::string::npos,
              c.recalled)
        << system;
    EXPECT_EQ(messages.dump().find("Ana lives in Lisbon") != std::string::npos, c.recalled) << messages;
    for (const char* framing : {db::kRecallBlockHead.data(), chat::kRelevantMemoryHead.data(), "[facts]", "(learned "})
      EXPECT_EQ(messages.dump().find(framing), std::string::npos) << framing << " went to the lane: " << messages;
  }
}

}  // namespace
}  // namespace sivo::e2e
