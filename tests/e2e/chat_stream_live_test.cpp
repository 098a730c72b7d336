// POST /api/chat/stream against a node running the real engine with the tiny model: the exact
// event sequence of a local answer, of a streamed answer from a stand-in provider configured over
// the provider routes, and of a refusal when the context cannot fit; the keep-alive comment while
// the answering model is silent; the saved rows after each answer; a client that leaves
// mid-stream still gets its turn saved; a repeated request id replays the stored answer.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/testing/stub_http_server.h"
#include "lanes/testing/lane_test_ports.h"
#include "lanes/testing/llama_assets.h"
#include "node_harness.h"
#include "providers/testing/provider_key_check.h"

namespace sivo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// The data of every event of a server-sent-events body, in order; keep-alive comments are left out.
std::vector<std::string> event_data(const std::string& body) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < body.size()) {
    size_t end = body.find("\n\n", pos);
    if (end == std::string::npos) end = body.size();
    const std::string block = body.substr(pos, end - pos);
    pos = end + 2;
    if (block.rfind("data: ", 0) != 0) continue;
    out.push_back(block.substr(6));
  }
  return out;
}

// The "type" of each JSON event, and "[DONE]" for the end marker.
std::vector<std::string> event_types(const std::vector<std::string>& data) {
  std::vector<std::string> out;
  for (const auto& d : data) out.push_back(d == "[DONE]" ? d : json::parse(d).value("type", "?"));
  return out;
}

// The events of a local answer: the opening status, optional progress lines, tokens (a notice of
// a reply cut at its length limit may follow them, and a held-back tail after it), the usage,
// then the end marker as the last event, where a client stops reading. The reply text is the
// tokens joined.
struct LocalAnswerShape {
  bool ok = false;
  std::string reply;
  json usage;
  std::string why;
};

LocalAnswerShape read_local_answer(const std::vector<std::string>& data) {
  LocalAnswerShape s;
  const auto types = event_types(data);
  size_t i = 0;
  if (types.empty() || types[0] != "response_status" ||
      json::parse(data[0])["content"] != "Reading your message…") {
    s.why = "no opening status";
    return s;
  }
  ++i;
  while (i < types.size() && types[i] == "response_status") ++i;
  size_t tokens = 0;
  while (i < types.size() && types[i] == "token") {
    s.reply += json::parse(data[i])["content"].get<std::string>();
    ++tokens;
    ++i;
  }
  if (tokens == 0) {
    s.why = "no token";
    return s;
  }
  while (i < types.size() && types[i] == "error") ++i;
  while (i < types.size() && types[i] == "token")
    s.reply += json::parse(data[i++])["content"].get<std::string>();
  if (i >= types.size() || types[i] != "usage") {
    s.why = "no usage after the reply";
    return s;
  }
  s.usage = json::parse(data[i++]);
  if (i >= types.size() || types[i] != "[DONE]") {
    s.why = "no end marker after the usage";
    return s;
  }
  if (++i != types.size()) {
    s.why = "events after the end marker";
    return s;
  }
  s.ok = true;
  return s;
}

// A raw client of the stream: sends the request, reads until `stop_after` appears in what came
// back, then closes the connection without reading the rest. What it read.
std::string read_then_leave(uint16_t port, const std::string& key, const std::string& body,
                            const std::string& stop_after) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return {};
  }
  const std::string request = "POST /api/chat/stream HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nContent-Type: application/json\r\nx-sivo-local-key: " + key +
                              "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string got;
  char buf[4096];
  const auto until = std::chrono::steady_clock::now() + 60s;
  timeval tv{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  while (got.find(stop_after) == std::string::npos && std::chrono::steady_clock::now() < until) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) break;
    if (n > 0) got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return got;
}

// One node with the tiny model on its main lane for every case, and a stand-in provider that
// checks its key and speaks the OpenAI stream format after a pause (so the stream stays silent for
// a while). The tiny model's answers are held short (the cases read them to their end), except in
// the suite below whose turns queue behind long ones.
class ChatStreamLive : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    work_ = std::make_unique<TempDir>();
    const fs::path data = data_folder_with_tiny_model(work_->path());
    port_ = lanes::test_ports::quiet_free_port();
    lane_ = lanes::test_ports::quiet_free_port();
    provider_ = std::make_unique<testing::StubHttpServer>(
        [](const testing::StubRequest& request, testing::StubConnection& c) {
          ++provider_calls_;
          last_provider_body_ = request.body;
          // Like the real service, only the key configured for it is answered.
          if (!testing::provider_key_accepted(request, c, "openai-compat", "sk-standin-key")) return;
          c.send_head(200, "text/event-stream");
          // Silent longer than the node's keep-alive interval before the first piece.
          std::this_thread::sleep_for(1200ms);
          for (const char* piece : {"Hello", " from", " the stand-in."}) {
            c.send("data: " + json{{"choices", {{{"delta", {{"content", piece}}}}}}}.dump() + "\n\n");
            std::this_thread::sleep_for(20ms);
          }
          c.send("data: [DONE]\n\n");
        });
    node_ = std::make_unique<NodeProcess>(
        headless_node_env(data, port_, lane_,
                          {{"SIVO_CHAT_STREAM_KEEPALIVE_MS", "400"},
                           // The prompt a full-sized model is given: the cache tests measure a long prefix.
                           {"SIVO_CHAT_FULL_PROMPT", "1"},
                           // A turn queued longer than this is checked for having slept through it.
                           {"SIVO_CHAT_STALE_REQUEST_TTL_SECS", "15"},
                           {"SIVO_LLAMA_SERVER_BIN",
                            one_thread_engine(data.parent_path(),
                                              long_answers_ ? std::vector<std::string>{} : short_replies())
                                .string()}}),
        work_->path());
    if (!node_->wait_for_line("[Sivo Server] Headless node running", 30s)) return;
    key_ = read_local_key(data);
    auto switched = post("/api/models/switch", R"({"model_name":"tiny-llama.gguf","load":true})");
    if (!switched || switched->status != 200) return;
    ready_ = wait_until([] { return lane_reported_ready(port_, lane_); }, 200s);
    // The chat system prompt is warmed into the lane in the background once the lane is up (and
    // kept as the snapshot a new conversation's slot starts from); the first turn is sent once that
    // warm-up has ended, however it ended, as the health report tells.
    if (ready_)
      wait_until(
          [] {
            const json health = get_json("/api/health");
            return health.is_object() && health.contains("engine_warming") && health["engine_warming"] == false;
          },
          200s);
  }
  static void TearDownTestSuite() {
    node_.reset();
    provider_.reset();
    work_.reset();
  }
  void SetUp() override {
    SIVO_REQUIRE_LLAMA_ASSETS();
    ASSERT_TRUE(ready_) << (node_ ? node_->output() : std::string("no node"));
  }

  static std::optional<HttpReply> post(const std::string& path, const std::string& body,
                                       std::chrono::milliseconds limit = 60s) {
    return http_send(port_, "POST", path, {{"x-sivo-local-key", key_}, {"Content-Type", "application/json"}},
                     body, limit);
  }
  // The stand-in provider saved as "standin" with its model "m1" and its key.
  static void save_standin_provider() {
    const json provider = {{"id", "standin"},
                           {"name", "Stand-in"},
                           {"api_url", "http://127.0.0.1:" + std::to_string(provider_->port()) + "/v1"},
                           {"api_key", "sk-standin-key"},
                           {"provider_type", "openai-compat"},
                           {"enabled", true},
                           {"models", {"m1"}}};
    auto saved = post("/api/providers", provider.dump());
    ASSERT_TRUE(saved && saved->status == 200) << (saved ? saved->body : "no answer");
  }
  static json get_json(const std::string& path) {
    auto r = http_request(port_, "GET", path, {{"x-sivo-local-key", key_}});
    return r && r->status == 200 ? json::parse(r->body) : json();
  }
  static int64_t new_conversation(const std::string& title) {
    auto r = post("/api/conversations", json{{"title", title}}.dump());
    return r && r->status == 200 ? json::parse(r->body)["id"].get<int64_t>() : 0;
  }
  static json messages_of(int64_t cid) {
    return get_json("/api/conversations/" + std::to_string(cid) + "/messages");
  }
  static std::string stream(const json& body) {
    auto r = post("/api/chat/stream", body.dump(), 240s);
    EXPECT_TRUE(r.has_value()) << node_->output();
    if (!r) return {};
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->headers["content-type"], "text/event-stream");
    EXPECT_EQ(r->headers["cache-control"], "no-cache");
    return r->body;
  }

  static inline bool long_answers_ = false;
  static inline std::unique_ptr<TempDir> work_;
  static inline std::unique_ptr<NodeProcess> node_;
  static inline std::unique_ptr<testing::StubHttpServer> provider_;
  static inline std::atomic<int> provider_calls_{0};
  static inline std::string last_provider_body_;
  static inline uint16_t port_ = 0;
  static inline uint16_t lane_ = 0;
  static inline std::string key_;
  static inline bool ready_ = false;
};

TEST_F(ChatStreamLive, LocalAnswerStreamsThenSavesTheTurnAndARepeatedRequestIdReplaysIt) {
  const int64_t cid = new_conversation("local");
  ASSERT_GT(cid, 0);
  const json body = {{"conversation_id", cid},
                     {"request_id", "req-local-1"},
                     {"messages", {{{"role", "user"}, {"content", "Say something short."}}}}};
  const auto data = event_data(stream(body));
  const LocalAnswerShape shape = read_local_answer(data);
  ASSERT_TRUE(shape.ok) << shape.why << "\n" << ::testing::PrintToString(data) << "\n" << node_->output();
  EXPECT_EQ(shape.usage["model"], "tiny-llama.gguf");
  EXPECT_FALSE(shape.usage.contains("tokens"));
  EXPECT_FALSE(shape.usage.contains("speed_tps"));
  EXPECT_TRUE(shape.usage["engine_prompt_n"].is_number_unsigned()) << shape.usage.dump();
  EXPECT_GT(shape.usage["context_window"].get<uint64_t>(), 0u);
  EXPECT_GT(shape.usage["prompt_tokens"].get<uint64_t>(), 0u);
  EXPECT_LE(shape.usage["ttft_ms"].get<uint64_t>(), shape.usage["time_ms"].get<uint64_t>());
  // The answer found most of its prompt already read: the node warms the chat system prompt into
  // the lane's cache before the first turn. A warm-up that did not finish, or a quick read (beside
  // the answer, or after it) that failed or ran out of time, tells of a lane too busy to hold that
  // cache, and then nothing is asked of it.
  const std::string output = node_->output();
  const bool read_answered = output.find("[Signals] sse read on the prompt failed") == std::string::npos &&
                             output.find("[Signals] sse read on the prompt ran out") == std::string::npos;
  const bool warmed = output.find("[Warm] saved preamble KV to disk") != std::string::npos ||
                      output.find("[Warm] restored the cached preamble") != std::string::npos;
  if (read_answered && warmed) {
    EXPECT_LT(shape.usage["engine_prompt_n"].get<uint64_t>() * 10,
              shape.usage["prompt_tokens"].get<uint64_t>())
        << shape.usage.dump() << "\n"
        << output;
  }

  // The saved rows: the admitted user message, then the reply as the client saw it.
  json rows = messages_of(cid);
  ASSERT_EQ(rows.size(), 2u) << rows.dump();
  EXPECT_EQ(rows[0]["role"], "user");
  EXPECT_EQ(rows[0]["content"], "Say something short.");
  EXPECT_EQ(rows[1]["role"], "assistant");
  // Stored as the client saw it, less any progress texts the model copied (none is expected of
  // the tiny model, but its text is random).
  const std::string saved_reply = rows[1]["content"];
  EXPECT_FALSE(saved_reply.empty());
  EXPECT_NE(shape.reply.find(saved_reply.substr(0, 16)), std::string::npos);

  // The same request id again: the stored answer comes back, nothing runs and nothing is stored.
  const auto again = event_data(stream(body));
  ASSERT_EQ(again.size(), 2u) << ::testing::PrintToString(again);
  EXPECT_EQ(json::parse(again[0])["type"], "token");
  EXPECT_EQ(json::parse(again[0])["content"], saved_reply);
  EXPECT_EQ(again[1], "[DONE]");
  EXPECT_EQ(messages_of(cid).size(), 2u);
}

// An answer cut by the limit its own request named is told as such: the conversation has room
// left, so the notice of a full window would send the person to a new chat for nothing.
TEST_F(ChatStreamLive, AnAnswerCutByItsOwnMaxTokensSaysItStoppedAtTheAskedLength) {
  const int64_t cid = new_conversation("asked length");
  ASSERT_GT(cid, 0);
  const auto data =
      event_data(stream(json{{"conversation_id", cid},
                             {"max_tokens", 3},
                             {"messages", {{{"role", "user"}, {"content", "Tell me a story."}}}}}));
  const LocalAnswerShape shape = read_local_answer(data);
  ASSERT_TRUE(shape.ok) << shape.why << "\n" << ::testing::PrintToString(data) << "\n" << node_->output();
  // The one notice comes before the usage and the end marker, where a client stops reading.
  const std::vector<std::string> types = event_types(data);
  const auto notice_at = std::find(types.begin(), types.end(), "error");
  ASSERT_NE(notice_at, types.end()) << ::testing::PrintToString(data);
  const size_t at = static_cast<size_t>(notice_at - types.begin());
  EXPECT_LT(at, static_cast<size_t>(std::find(types.begin(), types.end(), "usage") - types.begin()))
      << ::testing::PrintToString(data);
  EXPECT_EQ(std::count(types.begin(), types.end(), "error"), 1) << ::testing::PrintToString(data);
  const std::string notice = json::parse(data[at])["content"];
  EXPECT_NE(notice.find("stopped at the length the request asked for (3 tokens)"), std::string::npos)
      << notice;
  EXPECT_EQ(notice.find("ran out of room"), std::string::npos) << notice;
  EXPECT_TRUE(node_->wait_for_line("[LocalStream] reply hit the length limit: max_tokens=3 ", 5s))
      << node_->output();
}

// The completions route's stream cut at the client's max_tokens tells it in the OpenAI shape
// before its end: the last chunk with choices says finish_reason "length" (and the asked usage
// chunk follows it), then "[DONE]", and nothing after it.
TEST_F(ChatStreamLive, ACompletionStreamCutAtItsMaxTokensSaysSoBeforeItsEnd) {
  for (const bool usage : {false, true}) {
    SCOPED_TRACE(usage ? "with the usage chunk" : "without the usage chunk");
    json body{{"model", "tiny-llama.gguf"},
              {"stream", true},
              {"max_tokens", 3},
              {"temperature", 0},
              {"messages", {{{"role", "user"}, {"content", "Tell me a story."}}}}};
    if (usage) body["stream_options"] = {{"include_usage", true}};
    const auto r = post("/v1/chat/completions", body.dump(), 120s);
    ASSERT_TRUE(r.has_value()) << node_->output();
    ASSERT_EQ(r->status, 200) << r->body;
    const auto data = event_data(r->body);
    ASSERT_GE(data.size(), 2u) << r->body;
    EXPECT_EQ(data.back(), "[DONE]") << r->body;
    EXPECT_EQ(std::count(data.begin(), data.end(), "[DONE]"), 1) << r->body;
    std::vector<json> chunks;
    for (size_t i = 0; i + 1 < data.size(); ++i) chunks.push_back(json::parse(data[i]));
    ASSERT_FALSE(chunks.empty()) << r->body;
    if (usage) {
      ASSERT_TRUE(chunks.back()["usage"].is_object()) << r->body;
      EXPECT_EQ(chunks.back()["usage"]["completion_tokens"], 3) << r->body;
      chunks.pop_back();
    }
    ASSERT_FALSE(chunks.empty()) << r->body;
    EXPECT_EQ(chunks.back()["choices"][0]["finish_reason"], "length") << r->body;
    for (size_t i = 0; i + 1 < chunks.size(); ++i)
      EXPECT_TRUE(chunks[i]["choices"][0]["finish_reason"].is_null()) << r->body;
  }
}

TEST_F(ChatStreamLive, AMessageTooLongForTheWindowIsRefusedWithThreeEvents) {
  const int64_t cid = new_conversation("too long");
  ASSERT_GT(cid, 0);
  std::string huge;
  for (int i = 0; i < 40'000; ++i) huge += "word" + std::to_string(i) + " ";
  const auto data = event_data(
      stream(json{{"conversation_id", cid}, {"messages", {{{"role", "user"}, {"content", huge}}}}}));
  ASSERT_EQ(event_types(data), (std::vector<std::string>{"response_status", "done", "[DONE]"}))
      << ::testing::PrintToString(data);
  const std::string refusal = json::parse(data[1])["content"];
  EXPECT_EQ(
      refusal.rfind("This message is too long for the room this model has open: the conversation can hold "
                    "about ",
                    0),
      0u)
      << refusal;
  // The user's words were admitted; no reply was stored for them.
  const json rows = messages_of(cid);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["role"], "user");
}

TEST_F(ChatStreamLive, AStreamedProviderAnswerIsRelayedWithKeepAlivesAndSavedLikeALocalOne) {
  ASSERT_NO_FATAL_FAILURE(save_standin_provider());
  const int64_t cid = new_conversation("provider");
  ASSERT_GT(cid, 0);
  const std::string raw = stream(json{{"conversation_id", cid},
                                      {"model", "standin/m1"},
                                      {"messages",
                                       {{{"role", "system"}, {"content", "Speak like a pirate."}},
                                        {{"role", "user"}, {"content", "Greet me."}}}}});
  // The stand-in says nothing for 1.2 s; the node's keep-alive interval is 0.4 s.
  EXPECT_NE(raw.find(":\n\n"), std::string::npos) << raw;
  const auto data = event_data(raw);
  EXPECT_EQ(event_types(data),
            (std::vector<std::string>{"response_status", "token", "token", "token", "usage", "[DONE]"}))
      << ::testing::PrintToString(data);
  const json usage = json::parse(data[data.size() - 2]);
  EXPECT_EQ(usage["model"], "standin/m1");
  EXPECT_GE(usage["tokens"].get<uint64_t>(), 1u);
  EXPECT_TRUE(usage["speed_tps"].is_string());
  EXPECT_FALSE(usage.contains("engine_prompt_n"));
  EXPECT_GE(usage["ttft_ms"].get<uint64_t>(), 1000u);

  const json rows = messages_of(cid);
  ASSERT_EQ(rows.size(), 2u) << rows.dump();
  EXPECT_EQ(rows[1]["role"], "assistant");
  EXPECT_EQ(rows[1]["content"], "Hello from the stand-in.");

  // The stored history reached the provider, and its key never reached the node's output.
  EXPECT_NE(last_provider_body_.find("Greet me."), std::string::npos) << last_provider_body_;
  EXPECT_EQ(node_->output().find("sk-standin-key"), std::string::npos);
}

// Turns sent into one conversation while the one before is still being answered are answered one
// after another, each from a history holding the answers before it: the last request the provider
// reads holds every earlier question with its answer after it.
TEST_F(ChatStreamLive, ATurnSentWhileTheConversationsLastIsAnsweredReadsThatAnswerInItsHistory) {
  ASSERT_NO_FATAL_FAILURE(save_standin_provider());
  constexpr int kTurns = 3;
  const int64_t cid = new_conversation("provider in a row");
  ASSERT_GT(cid, 0);
  std::vector<std::thread> clients;
  for (int i = 0; i < kTurns; ++i) {
    const json body = {{"conversation_id", cid},
                       {"model", "standin/m1"},
                       {"messages", {{{"role", "user"}, {"content", "Question " + std::to_string(i)}}}}};
    clients.emplace_back([text = body.dump()] { (void)post("/api/chat/stream", text, 240s); });
    std::this_thread::sleep_for(300ms);
  }
  for (auto& c : clients) c.join();
  // The stand-in answers each after 1.2 s: the turns overlapped unless they waited for one another.
  const json last = json::parse(last_provider_body_, nullptr, false);
  ASSERT_TRUE(last.is_object() && last["messages"].is_array()) << last_provider_body_;
  // Each message as "role: content" (the system messages are the node's own), checked by the
  // words it must hold.
  std::vector<std::string> seen;
  for (const json& m : last["messages"])
    if (m.value("role", "") != "system")
      seen.push_back(m.value("role", "") + ": " +
                     (m["content"].is_string() ? m["content"].get<std::string>() : m["content"].dump()));
  const std::vector<std::pair<std::string, std::string>> want = {{"user", "Question 0"},
                                                                 {"assistant", "Hello from the stand-in."},
                                                                 {"user", "Question 1"},
                                                                 {"assistant", "Hello from the stand-in."},
                                                                 {"user", "Question 2"}};
  ASSERT_EQ(seen.size(), want.size()) << last_provider_body_;
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(seen[i].rfind(want[i].first + ": ", 0), 0u) << seen[i];
    EXPECT_NE(seen[i].find(want[i].second), std::string::npos) << seen[i];
  }
  std::string roles;
  for (const json& row : messages_of(cid)) roles += row["role"] == "user" ? "U" : "A";
  EXPECT_EQ(roles, "UAUAUA");
}

// The suite's node with the tiny model's answers at their full length: the turns queued below wait
// behind answers that hold the lane's slot.
class ChatStreamLongAnswersLive : public ChatStreamLive {
 protected:
  static void SetUpTestSuite() {
    long_answers_ = true;
    ChatStreamLive::SetUpTestSuite();
  }
  static void TearDownTestSuite() {
    ChatStreamLive::TearDownTestSuite();
    long_answers_ = false;
  }
};

// A held-short answer still streams for many tokens after its first: the client leaves at the first.
TEST_F(ChatStreamLive, AClientThatLeavesMidStreamStillGetsItsTurnSaved) {
  const int64_t cid = new_conversation("leaves");
  ASSERT_GT(cid, 0);
  const json body = {{"conversation_id", cid},
                     {"messages", {{{"role", "user"}, {"content", "Tell me a long story about the sea."}}}}};
  const std::string seen = read_then_leave(port_, key_, body.dump(), "\"type\":\"token\"");
  ASSERT_NE(seen.find("\"type\":\"token\""), std::string::npos) << seen;
  // The client left before the answer's end marker came.
  ASSERT_EQ(seen.find("data: [DONE]"), std::string::npos) << seen;
  json rows;
  const auto until = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < until) {
    rows = messages_of(cid);
    if (rows.is_array() && rows.size() == 2) break;
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_EQ(rows.size(), 2u) << rows.dump();
  EXPECT_EQ(rows[1]["role"], "assistant");
  EXPECT_FALSE(rows[1]["content"].get<std::string>().empty());
}

// Ten turns sent into one conversation 0.3 s apart queue on the lane's one slot: every question is
// stored when it comes, every answer when its turn ends. The conversation reads each answer right
// after its own question, and a page before an answer ends with the question it answers.
TEST_F(ChatStreamLive, TurnsQueuedInOneConversationAreStoredEachAnswerAfterItsQuestion) {
  constexpr int kTurns = 10;
  const int64_t cid = new_conversation("queued in one");
  ASSERT_GT(cid, 0);
  std::vector<std::string> replies(kTurns);
  std::vector<std::thread> clients;
  for (int i = 0; i < kTurns; ++i) {
    const json body = {{"conversation_id", cid},
                       {"messages", {{{"role", "user"}, {"content", "Question " + std::to_string(i)}}}}};
    clients.emplace_back([&replies, i, text = body.dump()] {
      auto r = post("/api/chat/stream", text, 240s);
      if (r) replies[static_cast<size_t>(i)] = read_local_answer(event_data(r->body)).reply;
    });
    std::this_thread::sleep_for(300ms);
  }
  for (auto& c : clients) c.join();
  const json rows = messages_of(cid);
  ASSERT_TRUE(rows.is_array());
  ASSERT_EQ(rows.size(), static_cast<size_t>(2 * kTurns)) << rows.dump();
  std::string roles;
  for (const json& row : rows) roles += row["role"] == "user" ? "U" : "A";
  ASSERT_EQ(roles, "UAUAUAUAUAUAUAUAUAUA") << rows.dump();
  for (int i = 0; i < kTurns; ++i) {
    const json& question = rows[static_cast<size_t>(2 * i)];
    const json& answer = rows[static_cast<size_t>(2 * i + 1)];
    EXPECT_EQ(question["content"], "Question " + std::to_string(i));
    // The answer the client of this very question read.
    const std::string saved = answer["content"].get<std::string>();
    ASSERT_FALSE(saved.empty()) << i;
    EXPECT_NE(replies[static_cast<size_t>(i)].find(saved.substr(0, 16)), std::string::npos)
        << i << ": stored " << saved << " / streamed " << replies[static_cast<size_t>(i)];
    // Paging by message: what stands before an answer ends with its question.
    const json before = get_json("/api/conversations/" + std::to_string(cid) + "/messages?before=" +
                                 std::to_string(answer["id"].get<int64_t>()))["messages"];
    ASSERT_TRUE(before.is_array() && !before.empty()) << before.dump();
    EXPECT_EQ(before.back()["id"], question["id"]) << i;
    EXPECT_EQ(before.size(), static_cast<size_t>(2 * i + 1)) << i;
  }
}

// The usage event of a local answer in a raw stream body.
json chat_stream_usage_of(const std::string& raw) {
  for (const std::string& d : event_data(raw)) {
    if (d == "[DONE]") continue;
    const json e = json::parse(d, nullptr, false);
    if (e.is_object() && e.value("type", "") == "usage") return e;
  }
  return json();
}

TEST_F(ChatStreamLive, ALongFirstMessageStaysInTheEnginesCacheAfterAnotherConversation) {
  std::string long_text;
  for (int i = 0; i < 60; ++i) long_text += "alpha beta gamma delta ";
  const int64_t first = new_conversation("long first");
  const int64_t other = new_conversation("other");
  ASSERT_GT(first, 0);
  ASSERT_GT(other, 0);
  // The client sends the whole conversation each time, as the web UI does.
  json history = json::array({{{"role", "user"}, {"content", long_text}}});
  const std::string one = stream(json{{"conversation_id", first}, {"messages", history}});
  const json rows = messages_of(first);
  ASSERT_EQ(rows.size(), 2u) << one;
  history.push_back({{"role", "assistant"}, {"content", rows[1]["content"]}});
  (void)stream(json{{"conversation_id", other}, {"messages", {{{"role", "user"}, {"content", "Hi."}}}}});
  history.push_back({{"role", "user"}, {"content", "And then?"}});
  const json usage = chat_stream_usage_of(stream(json{{"conversation_id", first}, {"messages", history}}));
  ASSERT_TRUE(usage["engine_prompt_n"].is_number_unsigned()) << usage.dump() << "\n" << node_->output();
  const uint64_t read_again = usage["engine_prompt_n"].get<uint64_t>();
  const uint64_t prompt = usage["prompt_tokens"].get<uint64_t>();
  // Only the new turn is read again: the follow-up and the template's few tokens around it.
  EXPECT_LT(read_again * 10, prompt) << usage.dump() << "\n" << node_->output();
}

TEST_F(ChatStreamLive, AConversationOfAnotherAccountIsNotTouched) {
  // No conversation 999999 exists for this account: the request is refused and nothing is stored.
  auto r =
      post("/api/chat/stream",
           json{{"conversation_id", 999999}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}}.dump());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 404);
}

// Turns queued on the lane's one slot behind three long answers: each is answered in the order it
// came as the slot frees, within the answer limit its request names, and those that waited past
// the queue limit (15 s here) are answered as queued work, never refused as if the machine had
// slept.
TEST_F(ChatStreamLongAnswersLive, TurnsQueuedBehindLongAnswersAreAnsweredInOrderWithinTheirLimit) {
  // Answers that run to the window's allowance, 8-10 s each: three hold the last queued turn past
  // the queue limit even on a quiet machine, where two ended a few seconds short of it.
  constexpr int kHolders = 3;
  constexpr int kQueued = 6;
  constexpr size_t kLimit = 16;  // tokens; the tiny model's pieces are at most a few bytes each
  using Clock = std::chrono::steady_clock;
  struct Turn {
    std::string body;
    Clock::time_point sent, first_token, ended;
  };
  std::vector<Turn> turns(kQueued);
  std::vector<std::thread> clients;
  for (int i = 0; i < kQueued; ++i) {
    json body = {{"conversation_id", new_conversation("queued " + std::to_string(i))},
                 {"messages", {{{"role", "user"}, {"content", "Tell me a long story about the sea."}}}}};
    // The first ones run to the window's allowance and hold the slot; the others name a limit.
    if (i >= kHolders) body[i % 2 ? "max_tokens" : "max_completion_tokens"] = kLimit;
    turns[i].sent = Clock::now();
    clients.emplace_back([&turns, i, text = body.dump()] {
      OpenStream open(port_, key_, text, "\"type\":\"token\"", 600s);
      turns[i].first_token = open.found_at().value_or(Clock::time_point::max());
      open.read_until("\r\n0\r\n\r\n", 600s);
      turns[i].body = open.got();
      turns[i].ended = Clock::now();
    });
    std::this_thread::sleep_for(1s);  // a fixed order of arrival
  }
  for (auto& c : clients) c.join();
  std::string timeline;
  for (int i = 0; i < kQueued; ++i) {
    const auto ms = [&](Clock::time_point t) {
      return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(t - turns[0].sent).count());
    };
    timeline += std::to_string(i) + ": sent " + ms(turns[i].sent) + " first token " +
                ms(turns[i].first_token) + " ended " + ms(turns[i].ended) + "\n";
  }

  const auto answer_of = [](const std::string& raw) {
    const size_t head = raw.find("\r\n\r\n");
    std::string body;  // the chunked framing taken off
    for (size_t p = head == std::string::npos ? raw.size() : head + 4; p < raw.size();) {
      const size_t line = raw.find("\r\n", p);
      if (line == std::string::npos) break;
      const size_t size = std::stoul(raw.substr(p, line - p), nullptr, 16);
      if (size == 0) break;
      body += raw.substr(line + 2, size);
      p = line + 2 + size + 2;
    }
    return read_local_answer(event_data(body));
  };
  size_t shortest_holder = std::string::npos;
  for (int i = 0; i < kQueued; ++i) {
    EXPECT_EQ(turns[i].body.find("asleep"), std::string::npos) << i << ": " << turns[i].body;
    const LocalAnswerShape shape = answer_of(turns[i].body);
    ASSERT_TRUE(shape.ok) << i << ": " << shape.why << "\n" << turns[i].body << node_->output();
    if (i < kHolders) {
      shortest_holder = std::min(shortest_holder, shape.reply.size());
    } else {
      EXPECT_LE(shape.reply.size(), kLimit * 24) << i << ": " << shape.reply;
      EXPECT_LT(shape.reply.size(), shortest_holder) << i;
    }
    // Answered in the order they came, each once the one before it let go of the slot.
    if (i > 0) {
      EXPECT_GT(turns[i].first_token, turns[i - 1].first_token) << timeline;
    }
  }
  // The last queued turn waited past the queue limit behind the long answers, and was answered as
  // work that waited behind work.
  ASSERT_GT(turns.back().first_token - turns.back().sent, 16s) << timeline;
  EXPECT_NE(node_->output().find("— queued, not stale; answering"), std::string::npos) << node_->output();
}

}  // namespace
}  // namespace sivo::e2e
