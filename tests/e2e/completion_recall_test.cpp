// What the person's memory holds on a message reaches the engine on POST /v1/chat/completions,
// finished and streamed, as it does on the chat socket: through the built binary with a stand-in
// chat lane that keeps the messages of each request that asks the person's question. A fact saved
// to the owner's memory is in the recall block of the question's request on both roads, and
// nothing of a memory reaches the lane for a question it does not bear on.
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "db/memory/memory_turn_recall.h"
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

TEST(CompletionRecall, AFactInMemoryReachesTheEngineOnBothCompletionRoads) {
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

  struct Case {
    const char* what;
    std::string question;
    bool stream;
    bool recalled;  // the fact is in the question's request
  };
  const std::vector<Case> cases = {
      {"finished, a question the fact answers", "Where does my sister live?", false, true},
      {"streamed, a question the fact answers", "In which city does my sister live?", true, true},
      {"streamed, a question the fact has nothing to do with", "What is the boiling point of water?", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    lane.ask_about(c.question);
    const size_t before = lane.asked().size();
    const json body = {{"stream", c.stream}, {"messages", {{{"role", "user"}, {"content", c.question}}}}};
    const auto reply = http_send(port, "POST", "/v1/chat/completions", headers, body.dump(), 60s);
    ASSERT_TRUE(reply && reply->status == 200) << (reply ? reply->body : node.output());
    EXPECT_EQ(completion_text(reply->body, c.stream), kAnswer) << reply->body;
    const std::vector<json> asked = lane.asked();
    ASSERT_GT(asked.size(), before) << node.output();
    const std::string last = last_user_text(asked[before]);
    EXPECT_EQ(last.find(c.question), 0u) << last;
    EXPECT_EQ(last.find("Ana lives in Lisbon") != std::string::npos, c.recalled) << last;
    EXPECT_EQ(last.find(std::string(db::kRecallBlockHead)) != std::string::npos, c.recalled) << last;
  }
}

}  // namespace
}  // namespace sivo::e2e
