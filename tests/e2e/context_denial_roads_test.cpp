// An answer that denies the context the node gave it ("I don't have access to personal data") is
// rewritten once with that context on every local road, through the built binary with a stand-in
// chat lane (a real model denies only now and then, never on demand): the chat socket, POST
// /api/chat/stream, and POST /v1/chat/completions finished and streamed. The lane denies the
// person's question and answers the node's rewrite request with the fact; the client is left with
// the rewrite, and a streamed completion never sends a word of the denial. An answer that only
// looks like one (no access to the internet) is kept as it came, and no rewrite is asked for.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/testing/stub_http_server.h"
#include "http/testing/websocket_test_client.h"
#include "node_harness.h"
#include "stand_in_chat_lane.h"

namespace sivo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::string_view kQuestion = "Where does my sister live?";
constexpr std::string_view kRewriteOpening = "Rewrite your last answer because it failed this quality check: ";
constexpr std::string_view kRewrite = "Your sister Ana lives in Lisbon.";

// The chat lane: the person's question answered with `answer` (with `afresh` when the request asks
// for its prompt to be read afresh), the node's rewrite request with `rewrite`, anything else (the
// node's own reads) with "ok"; each in the form it was asked in.
class DenyingLane {
 public:
  explicit DenyingLane(std::string answer, std::string rewrite = std::string(kRewrite), std::string afresh = "")
      : answer_(std::move(answer)), rewrite_(std::move(rewrite)), afresh_(std::move(afresh)) {}
  uint16_t port() const { return server_.port(); }
  // The rewrite requests the lane was sent.
  std::vector<json> rewrites() {
    std::lock_guard lock(mutex_);
    return rewrites_;
  }

 private:
  void answer(const testing::StubRequest& request, testing::StubConnection& c) {
    const std::optional<json> asked = chat_request_body(request, c);
    if (!asked) return;
    const json& body = *asked;
    const json messages = body.value("messages", json::array());
    const std::string last = last_user_text(messages);
    std::string text = "ok";
    if (last.starts_with(kRewriteOpening)) {
      std::lock_guard lock(mutex_);
      rewrites_.push_back(messages);
      text = rewrite_;
    } else if (last.find(kQuestion) != std::string::npos) {
      const bool read_afresh = body.contains("cache_prompt") && body["cache_prompt"] == false;
      text = read_afresh && !afresh_.empty() ? afresh_ : answer_;
    }
    if (!body.value("stream", false)) {
      c.send_response(200, "application/json",
                      json{{"choices", {{{"message", {{"role", "assistant"}, {"content", text}}}}}}}.dump());
      return;
    }
    c.send_head(200, "text/event-stream");
    // Word by word, as an engine streams.
    for (size_t at = 0; at < text.size();) {
      const size_t space = text.find(' ', at);
      const size_t end = space == std::string::npos ? text.size() : space + 1;
      c.send("data: " + json{{"choices", {{{"delta", {{"content", text.substr(at, end - at)}}}}}}}.dump() + "\n\n");
      at = end;
    }
    c.send("data: " + json{{"choices", {{{"delta", json::object()}, {"finish_reason", "stop"}}}}}.dump() + "\n\n");
    c.send("data: [DONE]\n\n");
  }

  std::string answer_;
  std::string rewrite_;
  std::string afresh_;
  std::mutex mutex_;
  std::vector<json> rewrites_;
  testing::StubHttpServer server_{
      [this](const testing::StubRequest& request, testing::StubConnection& c) { answer(request, c); }};
};

// The JSON objects of an event stream's "data: " lines ("[DONE]" left out).
std::vector<json> events_of(const std::string& body) {
  std::vector<json> out;
  for (size_t pos = body.find("data: "); pos != std::string::npos; pos = body.find("data: ", pos)) {
    const size_t end = body.find("\n\n", pos);
    const json event =
        json::parse(body.substr(pos + 6, end == std::string::npos ? end : end - pos - 6), nullptr, false);
    if (event.is_object()) out.push_back(event);
    pos = end == std::string::npos ? body.size() : end;
  }
  return out;
}

// What a chat page shows once the turn is over: tokens appended, a replace or a "done" with
// content taking the place of what was shown.
std::string shown_text(const std::vector<json>& events) {
  std::string shown;
  for (const json& e : events) {
    const std::string type = e.value("type", "");
    if (type == "token" && e["content"].is_string()) shown += e["content"].get<std::string>();
    if (type == "replace" && e["text"].is_string()) shown = e["text"].get<std::string>();
    if (type == "done" && e.contains("content") && e["content"].is_string() &&
        !e["content"].get<std::string>().empty())
      shown = e["content"].get<std::string>();
  }
  return shown;
}

// A streamed completion's delta contents, each as it was sent.
std::vector<std::string> completion_pieces(const std::vector<json>& events) {
  std::vector<std::string> pieces;
  const json::json_pointer at("/choices/0/delta/content");
  for (const json& e : events)
    if (e.contains(at) && e.at(at).is_string()) pieces.push_back(e.at(at).get<std::string>());
  return pieces;
}

enum class Road { socket, chat_stream, completion, streamed_completion };

struct Asked {
  std::string shown;                 // what the client is left with
  std::vector<std::string> pieces;  // a streamed completion's pieces as sent
  bool answered = false;
};

Asked ask(Road road, uint16_t port, const std::string& key, const std::string& token) {
  Asked out;
  const std::string question(kQuestion);
  if (road == Road::socket || road == Road::chat_stream) {
    auto created = post_json_with_local_key(port, key, "/api/conversations", json{{"title", "t"}}.dump());
    if (!created || created->status != 200) return out;
    const int64_t cid = json::parse(created->body)["id"].get<int64_t>();
    if (road == Road::socket) {
      auto opened = http::testing::connect_websocket(port, "/api/chat/ws?token=" + token);
      if (!opened.client) return out;
      auto& chat = opened.client;
      const json frame = {{"text", question}, {"cid", cid}, {"client_message_id", "denial-1"}};
      if (!chat->send_json(frame)) return out;
      const auto turn = chat->read_until_type("done", 90s);
      out.answered = turn.found;
      out.shown = shown_text(turn.events);
      return out;
    }
    const json body = {{"conversation_id", cid}, {"messages", {{{"role", "user"}, {"content", question}}}}};
    const auto reply = post_json_with_local_key(port, key, "/api/chat/stream", body.dump(), 90s);
    out.answered = reply && reply->status == 200;
    if (reply) out.shown = shown_text(events_of(reply->body));
    return out;
  }
  const bool stream = road == Road::streamed_completion;
  const json body = {{"stream", stream}, {"messages", {{{"role", "user"}, {"content", question}}}}};
  const auto reply = post_json_with_local_key(port, key, "/v1/chat/completions", body.dump(), 90s);
  out.answered = reply && reply->status == 200;
  if (!reply) return out;
  if (stream) {
    out.pieces = completion_pieces(events_of(reply->body));
    for (const std::string& p : out.pieces) out.shown += p;
    return out;
  }
  const json parsed = json::parse(reply->body, nullptr, false);
  const json::json_pointer at("/choices/0/message/content");
  out.shown = parsed.is_object() && parsed.contains(at) && parsed.at(at).is_string() ? parsed.at(at).get<std::string>()
                                                                                     : reply->body;
  return out;
}

const char* road_name(Road road) {
  switch (road) {
    case Road::socket: return "socket";
    case Road::chat_stream: return "/api/chat/stream";
    case Road::completion: return "/v1 finished";
    case Road::streamed_completion: return "/v1 streamed";
  }
  return "";
}

TEST(ContextDenialRoads, ADenialIsRewrittenWithTheContextOnEveryLocalRoad) {
  struct Case {
    const char* what;
    std::string answer;  // what the lane answers the question with
    bool denial;
  };
  const std::vector<Case> cases = {
      {"a denial of personal data",
       "I'm sorry, but as an AI, I don't have access to personal data about individuals unless it has been "
       "shared with me in the course of our conversation. I am designed to respect user privacy.",
       true},
      {"a denial of memory", "I can't access my memory, so I cannot tell where she lives.", true},
      {"an answer that only looks like one",
       "I don't have access to the internet, but you told me she lives in Porto.", false},
  };
  for (const Case& c : cases) {
    TempDir work;
    const fs::path data = work.path() / "data";
    DenyingLane lane(c.answer);
    const uint16_t port = free_port();
    NodeProcess node(headless_node_env(data, port, lane.port()), work.path());
    ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
    const std::string key = read_local_key(data);
    const auto tokens = sign_in_owner_and_guest(port, node.output());
    ASSERT_FALSE(tokens.owner.empty()) << node.output();
    size_t rewrites = 0;
    for (const Road road : {Road::socket, Road::chat_stream, Road::completion, Road::streamed_completion}) {
      SCOPED_TRACE(std::string(c.what) + " on " + road_name(road));
      const Asked asked = ask(road, port, key, tokens.owner);
      ASSERT_TRUE(asked.answered) << node.output();
      const std::vector<json> sent = lane.rewrites();
      EXPECT_EQ(sent.size(), rewrites + (c.denial ? 1 : 0)) << node.output();
      if (!c.denial) {
        EXPECT_EQ(asked.shown, c.answer) << node.output();
        continue;
      }
      EXPECT_EQ(asked.shown, kRewrite) << node.output();
      // Not a word of the denial reaches a client that reads the completion as it streams.
      if (road == Road::streamed_completion) {
        EXPECT_EQ(asked.pieces, std::vector<std::string>{std::string(kRewrite)});
      }
      // The rewrite is asked with what the answer denied, the question, and not with the denial
      // itself, which a small model shown it writes again.
      ASSERT_EQ(sent.size(), rewrites + 1);
      const json& request = sent.back();
      ASSERT_GE(request.size(), 3u) << request.dump();
      const std::string opening = c.answer.substr(0, 30);
      for (const json& m : request) {
        EXPECT_NE(m.value("role", ""), "assistant") << request.dump();
        EXPECT_EQ(m.value("content", "").find(opening), std::string::npos) << request.dump();
      }
      EXPECT_NE(request[request.size() - 2].value("content", "").find(std::string(kQuestion)), std::string::npos)
          << request.dump();
      EXPECT_NE(request.back().value("content", "").find(std::string(kQuestion)), std::string::npos)
          << request.dump();
      rewrites = sent.size();
    }
  }
}

// On POST /v1/chat/completions a denial whose rewrite denies again is asked once more as it came,
// read afresh (a small model's answer can turn on what the engine kept of an earlier prompt); that
// answer stands when it denies nothing, and the denial stays when it denies too.
TEST(ContextDenialRoads, ACompletionWhoseRewriteDeniesAgainIsAskedAfresh) {
  const std::string denial = "I don't have access to personal data.";
  struct Case {
    const char* what;
    std::string afresh;  // what the lane answers the request read afresh
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"the fresh reading answers", "She lives in Lisbon.", "She lives in Lisbon."},
      {"the fresh reading denies too", "I cannot access your personal information.", denial},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir work;
    const fs::path data = work.path() / "data";
    DenyingLane lane(denial, "As an AI, I do not have access to personal data.", c.afresh);
    const uint16_t port = free_port();
    NodeProcess node(headless_node_env(data, port, lane.port()), work.path());
    ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
    const Asked asked = ask(Road::completion, port, read_local_key(data), "");
    ASSERT_TRUE(asked.answered) << node.output();
    EXPECT_EQ(asked.shown, c.shown) << node.output();
    EXPECT_EQ(lane.rewrites().size(), 1u) << node.output();
    EXPECT_NE(node.output().find("[Chat] the denial's rewrite was no better - asked again as it came, read afresh"),
              std::string::npos)
        << node.output();
  }
}

}  // namespace
}  // namespace sivo::e2e
