// A streamed answer of POST /v1/chat/completions loses the node's own texts as the finished one
// does, through the built binary with a stand-in chat lane (a real model repeats its system prompt
// or writes a tool result only now and then, never on demand). The lane streams an answer that
// copies a sentence of the system prompt the node sent it, frames a tool result, or repeats a
// recalled fact with the node's framing, cut into small pieces at every place; the client's chunks
// joined are what the node's check of the whole answer keeps, and hold none of those texts.
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "chat/reply/node_texts.h"
#include "chat/turn/node_text_check.h"
#include "core/testing/stub_http_server.h"
#include "node_harness.h"

namespace sivo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Where the lane puts the first sentence of the system message it was sent.
constexpr std::string_view kSystemCopy = "{system}";

// The chat lane: a streamed request is answered with `answer` ({system} replaced), cut into pieces
// of `piece_size` bytes; the messages of that request are kept.
class CopyingLane {
 public:
  CopyingLane(std::string answer, size_t piece_size) : answer_(std::move(answer)), piece_size_(piece_size) {}
  uint16_t port() const { return server_.port(); }
  json messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  std::string answer() {
    std::lock_guard lock(mutex_);
    return sent_;
  }

 private:
  static std::string first_system_sentence(const json& messages) {
    for (const json& m : messages)
      if (m.value("role", "") == "system" && m["content"].is_string()) {
        const std::string content = m["content"];
        const size_t end = content.find(". ");
        return content.substr(0, end == std::string::npos ? content.size() : end + 1);
      }
    return {};
  }

  void answer(const testing::StubRequest& request, testing::StubConnection& c) {
    if (request.target == "/props") {
      c.send_response(200, "application/json", R"({"n_ctx":8192})");
      return;
    }
    const json body = json::parse(request.body, nullptr, false);
    if (request.method != "POST" || request.target != "/v1/chat/completions" || !body.is_object() ||
        !body.value("stream", false)) {
      c.send_response(200, "application/json", R"({"status":"ok","data":[{"id":"standin.gguf"}]})");
      return;
    }
    const json messages = body.value("messages", json::array());
    std::string text = answer_;
    if (const size_t at = text.find(kSystemCopy); at != std::string::npos)
      text.replace(at, kSystemCopy.size(), first_system_sentence(messages));
    {
      std::lock_guard lock(mutex_);
      messages_ = messages;
      sent_ = text;
    }
    c.send_head(200, "text/event-stream");
    for (size_t at = 0; at < text.size(); at += piece_size_)
      c.send("data: " + json{{"choices", {{{"delta", {{"content", text.substr(at, piece_size_)}}}}}}}.dump() +
             "\n\n");
    c.send("data: " + json{{"choices", {{{"delta", json::object()}, {"finish_reason", "stop"}}}}}.dump() + "\n\n");
    c.send("data: [DONE]\n\n");
  }

  std::string answer_;
  size_t piece_size_;
  std::mutex mutex_;
  json messages_;
  std::string sent_;
  testing::StubHttpServer server_{
      [this](const testing::StubRequest& request, testing::StubConnection& c) { answer(request, c); }};
};

struct Streamed {
  std::string content;  // every chunk's delta content, joined
  size_t content_chunks = 0;
  bool done = false;  // the stream ended with "[DONE]"
};

Streamed read_stream(const std::string& body) {
  Streamed out;
  for (size_t pos = body.find("data: "); pos != std::string::npos; pos = body.find("data: ", pos)) {
    const size_t end = body.find("\n\n", pos);
    const std::string data = body.substr(pos + 6, end == std::string::npos ? std::string::npos : end - pos - 6);
    pos = end == std::string::npos ? body.size() : end;
    if (data == "[DONE]") {
      out.done = true;
      continue;
    }
    const json chunk = json::parse(data, nullptr, false);
    const json::json_pointer content("/choices/0/delta/content");
    if (chunk.is_object() && chunk.contains(content) && chunk.at(content).is_string()) {
      out.content += chunk.at(content).get<std::string>();
      ++out.content_chunks;
    }
  }
  return out;
}

TEST(CompletionsStreamScreen, TheNodesOwnTextsNeverStreamToTheClient) {
  struct Case {
    const char* what;
    std::string answer;  // what the lane streams
    std::vector<std::string> kept;   // words the client gets
    std::vector<std::string> never;  // words it never gets
    size_t min_chunks = 2;           // content chunks when the lane streams a byte at a time
  };
  const std::vector<Case> cases = {
      {"a copied sentence of the system prompt",
       "The capital of France is Paris. {system} It has about two million people.",
       {"Paris.", "two million people."},
       {}},
      {"a tool result the model wrote itself",
       "Paris is the capital. <tool_response>{\"result\": \"Paris\", \"source\": \"atlas\"}</tool_response> "
       "It lies on the Seine.",
       {"Paris is the capital.", "It lies on the Seine."},
       {"tool_response", "atlas"}},
      {"a recalled fact with the node's framing",
       "- [facts] Remembered: My sister Ana lives in Lisbon (learned 2027-01-02)\nSo she is in Lisbon.",
       {"My sister Ana lives in Lisbon", "So she is in Lisbon."},
       {"Remembered:", "learned 2027", "[facts]"}},
      {"an answer with nothing of the node's streams whole", "Paris. It is in France.\nIt is large!",
       {"Paris. It is in France.\nIt is large!"},
       {}},
      // A brace in prose is no call: the words after it are not held until the answer ends.
      {"a run of words with a brace and no sentence end",
       "Paris has {\rmany old bridges over the river and the people who live there cross them every "
       "day on foot and by bicycle and by car from one bank of the city to the other and back again",
       {"many old bridges", "and back again"},
       {},
       4},
  };
  for (const Case& c : cases) {
    for (const size_t piece : {size_t{1}, size_t{4}, size_t{9}}) {
      SCOPED_TRACE(std::string(c.what) + ", pieces of " + std::to_string(piece));
      TempDir work;
      CopyingLane lane(c.answer, piece);
      const fs::path data = work.path() / "data";
      const uint16_t port = free_port();
      NodeProcess node(headless_node_env(data, port, lane.port()), work.path());
      ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
      const std::string key = read_local_key(data);
      const json request = {{"model", "standin.gguf"},
                            {"stream", true},
                            {"messages", {{{"role", "user"}, {"content", "Tell me about Paris."}}}}};
      const auto reply = post_json_with_local_key(port, key, "/v1/chat/completions", request.dump(), 60s);
      ASSERT_TRUE(reply && reply->status == 200) << node.output();
      const Streamed streamed = read_stream(reply->body);
      EXPECT_TRUE(streamed.done) << reply->body;
      const json sent_messages = lane.messages();
      ASSERT_TRUE(sent_messages.is_array() && !sent_messages.empty()) << node.output();
      // The same answer finished in one piece would keep exactly this.
      EXPECT_EQ(streamed.content, chat::strip_node_texts(lane.answer(), sent_messages).text) << reply->body;
      for (const std::string& word : c.kept) EXPECT_NE(streamed.content.find(word), std::string::npos) << word;
      for (const std::string& word : c.never) EXPECT_EQ(streamed.content.find(word), std::string::npos) << word;
      std::vector<std::string> texts = chat::node_texts_of_request(sent_messages);
      for (std::string& t : chat::known_node_texts()) texts.push_back(std::move(t));
      EXPECT_EQ(chat::node_texts_in_answer(streamed.content, texts, "Tell me about Paris."),
                std::vector<std::string>{})
          << streamed.content;
      // Whole sentences go out as they end, not the answer in one piece at its end.
      if (piece == 1) {
        EXPECT_GE(streamed.content_chunks, c.min_chunks) << reply->body;
      }
    }
  }
}

}  // namespace
}  // namespace sivo::e2e
