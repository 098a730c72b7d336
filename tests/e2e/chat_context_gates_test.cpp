// The context steps a chat request passes before the model sees it, through the built binary with a
// stand-in chat lane that records what it is asked. A socket turn whose history crowds the lane's
// window is compacted by meaning first: older replies are digested, so the model keeps a line of
// each instead of losing whole turns. A non-streamed completion plans its context: it tells the
// node whether the stable head of its prompt is the one the previous completion sent (the engine
// still holds that prefix cached), and a prompt the lane's window cannot hold plainly carries the
// plan's note to the model.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/testing/stub_http_server.h"
#include "http/testing/websocket_test_client.h"
#include "node_harness.h"

namespace sivo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// A chat lane serving `model` in `n_ctx` tokens (its properties and its one slot say so) that answers a streamed
// completion with one short sentence and any other with "ok", keeping the messages of each
// completion it is asked.
class RecordingLane {
 public:
  explicit RecordingLane(int n_ctx, std::string model = "standin.gguf") : n_ctx_(n_ctx), model_(std::move(model)) {}
  uint16_t port() const { return server_.port(); }
  std::vector<json> streamed() {
    std::lock_guard lock(mutex_);
    return streamed_;
  }
  std::vector<json> plain() {
    std::lock_guard lock(mutex_);
    return plain_;
  }
  // The sentence streamed completions are answered with from now on.
  void answer_streams_with(std::string sentence) {
    std::lock_guard lock(mutex_);
    streamed_answer_ = std::move(sentence);
  }

 private:
  void answer(const testing::StubRequest& request, testing::StubConnection& c) {
    if (request.target == "/props") {
      c.send_response(200, "application/json", json{{"n_ctx", n_ctx_}}.dump());
      return;
    }
    if (request.target.starts_with("/slots")) {
      c.send_response(200, "application/json", json::array({{{"id", 0}, {"n_ctx", n_ctx_}}}).dump());
      return;
    }
    if (request.method != "POST" || request.target != "/v1/chat/completions") {
      c.send_response(200, "application/json", json{{"status", "ok"}, {"data", {{{"id", model_}}}}}.dump());
      return;
    }
    const json body = json::parse(request.body, nullptr, false);
    const json messages = body.is_object() ? body.value("messages", json::array()) : json::array();
    if (body.is_object() && body.value("stream", false)) {
      std::string sentence;
      {
        std::lock_guard lock(mutex_);
        streamed_.push_back(messages);
        sentence = streamed_answer_;
      }
      c.send_head(200, "text/event-stream");
      c.send("data: " + json{{"choices", {{{"delta", {{"content", sentence}}}}}}}.dump() + "\n\n");
      c.send("data: " + json{{"choices", {{{"delta", json::object()}, {"finish_reason", "stop"}}}}}.dump() +
             "\n\n");
      c.send("data: [DONE]\n\n");
      return;
    }
    {
      std::lock_guard lock(mutex_);
      plain_.push_back(messages);
    }
    c.send_response(200, "application/json",
                    json{{"choices", {{{"message", {{"role", "assistant"}, {"content", "ok"}}}}}}}.dump());
  }

  int n_ctx_;
  std::string model_;
  std::mutex mutex_;
  std::vector<json> streamed_;
  std::vector<json> plain_;
  std::string streamed_answer_ = "Noted.";
  testing::StubHttpServer server_{
      [this](const testing::StubRequest& request, testing::StubConnection& c) { answer(request, c); }};
};

// A node on `lane` whose chat model is the lane's (the stand-in's name), started in `work`.
struct LaneNode {
  LaneNode(TempDir& work, RecordingLane& lane, const std::map<std::string, std::string>& settings = {}) {
    const fs::path data = work.path() / "data";
    port = free_port();
    {
      NodeProcess first(headless_node_env(data, port, lane.port()), work.path());
      EXPECT_TRUE(first.wait_for_line("[Sivo Server] Headless node running", 30s)) << first.output();
    }
    EXPECT_TRUE(write_node_setting(data / "sivora.db", 1, "active_model", "standin.gguf"));
    for (const auto& [name, value] : settings) EXPECT_TRUE(write_node_setting(data / "sivora.db", 1, name, value));
    node.emplace(headless_node_env(data, port, lane.port()), work.path());
    EXPECT_TRUE(node->wait_for_line("[Sivo Server] Headless node running", 30s)) << node->output();
    key = read_local_key(data);
  }
  uint16_t port = 0;
  std::optional<NodeProcess> node;
  std::string key;
};

std::string content_of(const json& message) {
  return message.is_object() && message.contains("content") && message["content"].is_string()
             ? message["content"].get<std::string>()
             : std::string();
}

// The owner's chat socket on the node, opened with its local key.
http::testing::WebSocketConnectResult open_owner_socket(const LaneNode& n) {
  http::Headers headers;
  headers.add("x-sivo-local-key", n.key);
  return http::testing::connect_websocket(n.port, "/api/chat/ws", headers);
}

// A stored conversation of ten exchanges about a schooner: short questions, the six oldest replies
// long, the recent ones (which a compaction keeps whole) short. Its id, or 0 when it could not be
// made.
int64_t schooner_conversation(const LaneNode& n) {
  auto created = post_json_with_local_key(n.port, n.key, "/api/conversations", json{{"title", "Ships"}}.dump());
  EXPECT_TRUE(created && created->status == 200) << n.node->output();
  if (!created || created->status != 200) return 0;
  const int64_t cid = json::parse(created->body)["id"].get<int64_t>();
  for (int i = 0; i < 20; ++i) {
    std::string body = (i % 2 == 0 ? "Question " : "Reply ") + std::to_string(i / 2) + ":";
    if (i % 2 == 0) body += " and then where did she sail?";
    const size_t length = i % 2 == 0 ? 0 : i < 12 ? 2300 : 60;
    while (body.size() < length) body += " the schooner kept her course past the northern light";
    const json row{{"role", i % 2 == 0 ? "user" : "assistant"}, {"content", body}};
    auto added = post_json_with_local_key(n.port, n.key, "/api/conversations/" + std::to_string(cid) + "/messages",
                                          row.dump());
    EXPECT_TRUE(added && added->status == 200) << (added ? added->body : "no reply");
    if (!added || added->status != 200) return 0;
  }
  return cid;
}

// The messages reach the model compacted by meaning: older replies as digests of themselves, never
// folded into one block, the last message holding `question` whole.
void expect_compacted_by_meaning(const json& messages, const std::string& question, const std::string& log) {
  ASSERT_TRUE(messages.is_array());
  size_t digests = 0;
  for (const json& m : messages)
    if (content_of(m).starts_with("[assistant]: Reply ")) ++digests;
  EXPECT_GT(digests, 0u) << messages.dump(1) << log;
  for (const json& m : messages)
    EXPECT_FALSE(content_of(m).starts_with("[Earlier conversation semantically compacted]")) << messages.dump(1);
  EXPECT_NE(content_of(messages.back()).find(question), std::string::npos) << messages.dump(1);
}

// A socket turn's history that crowds the lane: the chat model is one the node plans a 32768-token
// window for, the lane runs it with 8192, and ten exchanges of short questions and replies (the
// oldest long) stay under the lane's stable history cap, so the cut before the model is the
// lane-window gate's.
// Digesting the older replies is enough here: the history is not folded into one block.
TEST(ChatContextGates, ASocketTurnWhoseHistoryCrowdsTheLaneWindowIsCompactedByMeaningFirst) {
  TempDir work;
  RecordingLane lane(8192, "Qwen3.5-0.8B-Q4_K_M.gguf");
  LaneNode n(work, lane, {{"active_model", "Qwen3.5-0.8B-Q4_K_M.gguf"}});
  ASSERT_TRUE(n.node);
  const int64_t cid = schooner_conversation(n);
  ASSERT_GT(cid, 0);
  auto opened = open_owner_socket(n);
  ASSERT_EQ(opened.status, 101) << opened.error << " " << opened.body;
  const size_t seen = n.node->output().size();
  ASSERT_TRUE(opened.client->send_json(
      json{{"text", "Which light did the schooner pass last?"}, {"client_message_id", "gate-1"}, {"cid", cid}}));
  const auto turn = opened.client->read_until_type("done", 120s);
  ASSERT_TRUE(turn.found) << n.node->output();
  const std::string log = n.node->output().substr(seen);
  ASSERT_NE(log.find("[HistoryCut] gate1-compress firing"), std::string::npos) << log;
  EXPECT_NE(log.find("[HistoryCut] compacted by meaning"), std::string::npos) << log;

  const std::vector<json> asked = lane.streamed();
  ASSERT_FALSE(asked.empty()) << log;
  expect_compacted_by_meaning(asked.back(), "Which light did the schooner pass last?", log);
}

// An answer that reads like a context overflow compacts the history the session keeps for its next
// turn, by meaning first as the gate before the model does: the next turn's request carries digests
// of the older replies, not the whole history folded into one block.
TEST(ChatContextGates, AnAnswerThatReadsLikeAnOverflowCompactsTheSessionsHistoryByMeaningFirst) {
  TempDir work;
  RecordingLane lane(8192, "Qwen3.5-0.8B-Q4_K_M.gguf");
  LaneNode n(work, lane, {{"active_model", "Qwen3.5-0.8B-Q4_K_M.gguf"}});
  ASSERT_TRUE(n.node);
  const int64_t cid = schooner_conversation(n);
  ASSERT_GT(cid, 0);
  auto opened = open_owner_socket(n);
  ASSERT_EQ(opened.status, 101) << opened.error << " " << opened.body;
  lane.answer_streams_with("Sorry, the context length exceeded what I can hold here.");
  const size_t seen = n.node->output().size();
  ASSERT_TRUE(opened.client->send_json(
      json{{"text", "Which light did the schooner pass last?"}, {"client_message_id", "over-1"}, {"cid", cid}}));
  ASSERT_TRUE(opened.client->read_until_type("done", 120s).found) << n.node->output();
  const std::string log = n.node->output().substr(seen);
  const size_t fired = log.find("[HistoryCut] overflow-compact firing");
  ASSERT_NE(fired, std::string::npos) << log;
  EXPECT_NE(log.find("[HistoryCut] compacted by meaning", fired), std::string::npos) << log.substr(fired);

  lane.answer_streams_with("Noted.");
  const size_t asked_before = lane.streamed().size();
  ASSERT_TRUE(opened.client->send_json(
      json{{"text", "And where did she anchor?"}, {"client_message_id", "over-2"}, {"cid", cid}}));
  ASSERT_TRUE(opened.client->read_until_type("done", 120s).found) << n.node->output();
  const std::vector<json> asked = lane.streamed();
  ASSERT_GT(asked.size(), asked_before) << n.node->output().substr(seen);
  expect_compacted_by_meaning(asked.back(), "And where did she anchor?", n.node->output().substr(seen));
}

// The "[ContextFit] completion plan" line of each completion, in order.
std::vector<std::string> plan_lines(const std::string& output) {
  std::vector<std::string> lines;
  for (size_t at = output.find("[ContextFit] completion plan: "); at != std::string::npos;
       at = output.find("[ContextFit] completion plan: ", at + 1))
    lines.push_back(output.substr(at, output.find('\n', at) - at));
  return lines;
}

TEST(ChatContextGates, ACompletionKnowsWhenItsStablePrefixRepeatsAndALongPromptCarriesThePlansNote) {
  TempDir work;
  RecordingLane lane(8192);
  LaneNode n(work, lane);
  ASSERT_TRUE(n.node);
  std::string long_question = "Summarise these harbour notes:";
  while (long_question.size() < 36'000) long_question += " the pilot boat met the freighter at the outer buoy";
  struct Case {
    const char* what;
    std::string system;  // empty: the node's own persona leads
    std::string question;
    bool prefix_repeats;
    bool noted;
  };
  const std::vector<Case> cases = {
      {"the first completion", "", "Name one harbour.", false, false},
      {"the same persona again", "", "Name another harbour.", true, false},
      {"a prompt of its own", "You answer in one word.", "Name a river.", false, false},
      {"that prompt again, far too long for the lane", "You answer in one word.", long_question, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    json messages = json::array();
    if (!c.system.empty()) messages.push_back({{"role", "system"}, {"content", c.system}});
    messages.push_back({{"role", "user"}, {"content", c.question}});
    const size_t seen = n.node->output().size();
    const size_t asked_before = lane.plain().size();
    auto reply = post_json_with_local_key(n.port, n.key, "/api/chat",
                                          json{{"model", "standin.gguf"}, {"messages", messages}}.dump(), 120s);
    ASSERT_TRUE(reply && reply->status == 200) << (reply ? reply->body : "no reply") << n.node->output();
    // The node's log reaches the test through a pipe drained beside the reply: on a loaded machine
    // the plan's line can come a moment after the answer.
    wait_until([&] { return !plan_lines(n.node->output().substr(seen)).empty(); }, 20s);
    const std::vector<std::string> lines = plan_lines(n.node->output().substr(seen));
    ASSERT_EQ(lines.size(), 1u) << n.node->output().substr(seen);
    EXPECT_NE(lines[0].find(c.prefix_repeats ? "prefix_cache_hit_likely=true" : "prefix_cache_hit_likely=false"),
              std::string::npos)
        << lines[0];
    EXPECT_EQ(lines[0].find("stable_prefix=none"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(c.noted ? "noted=true" : "noted=false"), std::string::npos) << lines[0];
    // What the model was asked: the note joins the question only when the plan was noted.
    const std::vector<json> asked = lane.plain();
    ASSERT_GT(asked.size(), asked_before) << n.node->output().substr(seen);
    const json& sent = asked.back();
    ASSERT_TRUE(sent.is_array() && !sent.empty());
    const bool carries_note = content_of(sent.back()).find("addressable_context_tokens=") != std::string::npos;
    EXPECT_EQ(carries_note, c.noted) << content_of(sent.back()).substr(0, 300);
  }
}

}  // namespace
}  // namespace sivo::e2e
