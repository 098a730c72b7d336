// A small model sometimes writes a note of the node's (a private note in the person's message) back
// before it answers; on the chat socket the note never shows, and the answer after it reaches the
// page sentence by sentence as the node's check finds each one clean, not once the whole answer has
// been written. Through the built binary with a stand-in chat lane: asked the person's question
// (impatient, so the node adds its note on their mood; the person's memory goes to the system text),
// the lane copies the note its request carries, writes the answer's first sentence, and writes the
// rest only once the page has shown that sentence (or after a bound, which the test then fails).
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "http/testing/websocket_test_client.h"
#include "node_harness.h"
#include "stand_in_chat_lane.h"

namespace sivo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::string_view kQuestion = "Come on, where does my sister live?";
constexpr std::string_view kFirst = "She lives in Lisbon.";
// A sentence ends where white space follows it: the space comes before the wait.
constexpr std::string_view kRest = "Lisbon is a sunny city on the coast, and she has lived there for years.";

// The chat lane: the streamed answer to the person's question is the note of its request copied
// word by word, kFirst and a space, then kRest once the page has shown the first sentence (or 60 s
// passed); anything else (the node's own reads) is answered "ok".
class NoteCopyingLane {
 public:
  uint16_t port() const { return server_.port(); }
  void first_sentence_shown() {
    std::lock_guard lock(mutex_);
    if (!told_) shown_.set_value();
    told_ = true;
  }
  // Whether the rest was written only after the page had the first sentence.
  bool waited_for_the_page() {
    std::lock_guard lock(mutex_);
    return waited_;
  }
  std::string note() {
    std::lock_guard lock(mutex_);
    return note_;
  }

 private:
  void answer(const testing::StubRequest& request, testing::StubConnection& c) {
    const std::optional<json> body = chat_request_body(request, c);
    if (!body) return;
    const std::string last = last_user_text(body->value("messages", json::array()));
    if (!body->value("stream", false) || last.find(kQuestion) == std::string::npos) {
      send_finished_reply(c, "ok");
      return;
    }
    const size_t open = last.find("<system-reminder>");
    const size_t close = last.find("</system-reminder>");
    const std::string note = open == std::string::npos || close == std::string::npos
                                 ? std::string()
                                 : last.substr(open, close + std::string("</system-reminder>").size() - open);
    {
      std::lock_guard lock(mutex_);
      note_ = note;
    }
    c.send_head(200, "text/event-stream");
    for (size_t at = 0; at < note.size();) {
      const size_t space = note.find(' ', at);
      const size_t end = space == std::string::npos ? note.size() : space + 1;
      send_stream_piece(c, note.substr(at, end - at));
      at = end;
    }
    send_stream_piece(c, "\n\n");
    send_stream_piece(c, std::string(kFirst) + " ");
    const bool in_time = shown_future_.wait_for(60s) == std::future_status::ready;
    {
      std::lock_guard lock(mutex_);
      waited_ = in_time;
    }
    send_stream_piece(c, kRest);
    send_stream_end(c);
  }

  std::mutex mutex_;
  std::promise<void> shown_;
  std::shared_future<void> shown_future_ = shown_.get_future().share();
  bool told_ = false;
  bool waited_ = false;
  std::string note_;
  testing::StubHttpServer server_{
      [this](const testing::StubRequest& request, testing::StubConnection& c) { answer(request, c); }};
};

TEST(SocketAnswerAfterNote, TheAnswerAfterACopiedNoteReachesThePageBeforeItEnds) {
  TempDir work;
  const fs::path data = work.path() / "data";
  NoteCopyingLane lane;
  const uint16_t port = free_port();
  NodeProcess node(headless_node_env(data, port, lane.port()), work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  const std::string key = read_local_key(data);
  const auto tokens = sign_in_owner_and_guest(port, node.output());
  ASSERT_FALSE(tokens.owner.empty()) << node.output();
  const std::vector<std::pair<std::string, std::string>> headers = {{"Authorization", "Bearer " + tokens.owner},
                                                                    {"Content-Type", "application/json"}};
  const auto saved = http_send(port, "POST", "/api/memory", headers,
                               json{{"value", "My sister Ana lives in Lisbon"}, {"type", "fact"}}.dump(), 10s);
  ASSERT_TRUE(saved && saved->status == 200) << (saved ? saved->body : node.output());
  const auto created = post_json_with_local_key(port, key, "/api/conversations", json{{"title", "t"}}.dump());
  ASSERT_TRUE(created && created->status == 200) << node.output();
  const int64_t cid = json::parse(created->body)["id"].get<int64_t>();

  auto opened = http::testing::connect_websocket(port, "/api/chat/ws?token=" + tokens.owner);
  ASSERT_TRUE(opened.client) << node.output();
  auto& chat = opened.client;
  ASSERT_TRUE(chat->send_json({{"text", std::string(kQuestion)}, {"cid", cid}, {"client_message_id", "note-1"}}));
  std::string streamed;  // the token events' contents, joined
  std::string final_text;
  bool done = false;
  while (!done) {
    const std::optional<json> event = chat->read_json(90s);
    ASSERT_TRUE(event) << "the turn never ended\n" << node.output();
    const std::string type = event->value("type", "");
    if (type == "token" && (*event)["content"].is_string()) streamed += (*event)["content"].get<std::string>();
    if (streamed.find(kFirst) != std::string::npos) lane.first_sentence_shown();
    if (type == "replace" && (*event)["text"].is_string()) final_text = (*event)["text"].get<std::string>();
    if (type == "done") {
      done = true;
      if (event->contains("content") && (*event)["content"].is_string() &&
          !(*event)["content"].get<std::string>().empty())
        final_text = (*event)["content"].get<std::string>();
    }
  }
  if (final_text.empty()) final_text = streamed;
  ASSERT_FALSE(lane.note().empty()) << "the question's request carried no note to copy\n" << node.output();
  EXPECT_TRUE(lane.waited_for_the_page()) << "the first sentence reached the page only once the answer ended: "
                                          << streamed;
  EXPECT_EQ(streamed, std::string(kFirst) + " " + std::string(kRest)) << node.output();
  // What the page is left with once the turn's own check of the whole answer has run.
  EXPECT_NE(final_text.find(std::string(kFirst) + " " + std::string(kRest)), std::string::npos) << final_text;
  for (const std::string& shown : {streamed, final_text})
    for (const char* node_text :
         {"system-reminder", "Private background recall", "[facts]", "learned 20", "seems frustrated"})
      EXPECT_EQ(shown.find(node_text), std::string::npos) << node_text << " reached the page: " << shown;
}

}  // namespace
}  // namespace sivo::e2e
