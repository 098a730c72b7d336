// A chat stream turn's first token does not wait on its quick read, through the built binary. The
// chat lane is a stand-in (the real engine cannot hold one request open on demand): it keeps the
// quick read ("phone_read") unanswered until it has streamed the turn's answer, and the read's
// time limit is set long, so a turn that asked the read first and waited for it would get no
// answer at all. On a lane that lends a slot to decision reads the read runs beside the answer on
// that slot; on a lane of one slot it follows the answer. The web-search judge is held the same
// way: the answer streams while the judge is open, and a judge that then asks for a search still
// gets its results into the answer the person is left with. The chat socket's turn waits for its
// pre-think read before routing only as long as its setting allows (by default not at all): a read
// held open past it runs on beside the answer, which streams without it, and the turn takes the
// read once the answer is in, taking the answer back when the record changes the turn; meanwhile
// the lane already prefills the answer's prompt.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <algorithm>
#include <chrono>
#include <condition_variable>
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

constexpr const char* kMessage = "Say hello to me, please.";

// What every stand-in lane answers as the engine does: its properties, and the health and model
// list for any other request that is not a completion. True when the request was one of those.
bool answered_as_engine(const testing::StubRequest& request, testing::StubConnection& c, int n_ctx = 8192) {
  if (request.target == "/props") {
    c.send_response(200, "application/json", json{{"n_ctx", n_ctx}}.dump());
    return true;
  }
  if (request.method != "POST" || request.target != "/v1/chat/completions") {
    c.send_response(200, "application/json", R"({"status":"ok","data":[{"id":"standin.gguf"}]})");
    return true;
  }
  return false;
}

// The end of a streamed answer: the stop chunk and the end marker.
void end_stream(testing::StubConnection& c) {
  c.send("data: " + json{{"choices", {{{"delta", json::object()}, {"finish_reason", "stop"}}}}}.dump() + "\n\n");
  c.send("data: [DONE]\n\n");
}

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
    if (answered_as_engine(request, c)) return;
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
      end_stream(c);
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

// A new conversation of the owner's, made through the node's API; 0 when the node refused it.
int64_t new_conversation(uint16_t port, const std::string& key) {
  const auto created = post_json_with_local_key(port, key, "/api/conversations", json{{"title", "t"}}.dump());
  if (!created || created->status != 200) return 0;
  const json body = json::parse(created->body, nullptr, false);
  return body.is_object() ? body.value("id", int64_t{0}) : 0;
}

// The owner's chat socket on the node, opened with its local key.
http::testing::WebSocketConnectResult open_owner_socket(uint16_t port, const std::string& key) {
  http::Headers headers;
  headers.add("x-sivo-local-key", key);
  return http::testing::connect_websocket(port, "/api/chat/ws", headers);
}

// The text a socket turn's token events streamed.
std::string streamed_tokens(const std::vector<json>& events) {
  std::string streamed;
  for (const json& e : events)
    if (e.is_object() && e.value("type", "") == "token") streamed += e.value("content", "");
  return streamed;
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
    const int64_t cid = new_conversation(port, key);
    ASSERT_GT(cid, 0) << node.output();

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

// The text a client is left with: token events append, a replace event sets the whole text.
std::string shown_text_of(const std::string& body) {
  std::string shown;
  size_t pos = 0;
  while ((pos = body.find("data: ", pos)) != std::string::npos) {
    const size_t end = body.find("\n\n", pos);
    const std::string data =
        body.substr(pos + 6, end == std::string::npos ? std::string::npos : end - pos - 6);
    pos = end == std::string::npos ? body.size() : end;
    const json event = json::parse(data, nullptr, false);
    if (!event.is_object()) continue;
    if (event.value("type", "") == "token") shown += event.value("content", "");
    if (event.value("type", "") == "replace") shown = event.value("text", "");
  }
  return shown;
}

constexpr const char* kLookupMarker = "Lookup marker 7731";

// The chat lane with the web-search judge held: the judge's decision read waits until the turn's
// first answer has been streamed, then answers with the verdict it was given. An answer request
// that carries the search's results streams its own answer.
class HeldJudgeLane {
 public:
  struct Seen {
    int answers = 0;  // the turn's answer requests
    bool judge_came = false;
    bool judge_came_after_answer = false;
    bool last_answer_had_lookup = false;
  };
  explicit HeldJudgeLane(bool can_state_it) : can_state_it_(can_state_it) {}

  uint16_t port() const { return server_.port(); }
  Seen seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  static bool is_web_judge(const json& body) {
    const json::json_pointer properties("/response_format/json_schema/schema/properties");
    return body.contains(properties) && body.at(properties).contains("can_state_it");
  }
  static bool is_turn_answer(const json& body) {
    if (!body.value("stream", false) || !body.contains("messages") || !body["messages"].is_array() ||
        body["messages"].empty())
      return false;
    const json& last = body["messages"].back();
    return last.value("role", "") == "user" && last.value("content", "") == kMessage;
  }
  static bool carries_lookup(const json& body) {
    for (const json& m : body["messages"])
      if (m.value("content", "").find(kLookupMarker) != std::string::npos) return true;
    return false;
  }

  void answer(const testing::StubRequest& request, testing::StubConnection& c) {
    if (answered_as_engine(request, c)) return;
    const json body = json::parse(request.body, nullptr, false);
    if (is_web_judge(body)) {
      std::unique_lock lock(mutex_);
      seen_.judge_came = true;
      seen_.judge_came_after_answer = seen_.answers > 0;
      // Held until the turn's first answer has gone out; a minute bounds a turn that never asks.
      changed_.wait_for(lock, 60s, [this] { return seen_.answers > 0; });
      lock.unlock();
      const json verdict = {
          {"answer_from_memory", "Hello."}, {"can_state_it", can_state_it_}, {"could_have_changed", false}};
      c.send_response(
          200, "application/json",
          json{{"choices", {{{"message", {{"role", "assistant"}, {"content", verdict.dump()}}}}}}}.dump());
      return;
    }
    if (is_turn_answer(body)) {
      const bool lookup = carries_lookup(body);
      c.send_head(200, "text/event-stream");
      const std::vector<std::string> pieces = lookup ? std::vector<std::string>{"Searched", " answer."}
                                                     : std::vector<std::string>{"Hello", " there."};
      for (const std::string& piece : pieces)
        c.send("data: " + json{{"choices", {{{"delta", {{"content", piece}}}}}}}.dump() + "\n\n");
      end_stream(c);
      {
        std::lock_guard lock(mutex_);
        ++seen_.answers;
        seen_.last_answer_had_lookup = lookup;
      }
      changed_.notify_all();
      return;
    }
    c.send_response(200, "application/json",
                    json{{"choices", {{{"message", {{"role", "assistant"}, {"content", "ok"}}}}}}}.dump());
  }

  const bool can_state_it_;
  std::mutex mutex_;
  std::condition_variable changed_;
  Seen seen_;
  testing::StubHttpServer server_{
      [this](const testing::StubRequest& request, testing::StubConnection& c) { answer(request, c); }};
};

TEST(ChatFirstToken, TheAnswerStreamsWhileTheWebJudgeIsOpenAndASearchVerdictStillReachesTheAnswer) {
  struct Case {
    const char* label;
    bool can_state_it;  // false: the judge asks for a search
    const char* left_shown;
    int answers;
  };
  const Case cases[] = {
      {"the judge finds no search needed", true, "Hello there.", 1},
      {"the judge asks for a search after the answer streamed", false, "Searched answer.", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir work;
    const fs::path data = work.path() / "data";
    HeldJudgeLane lane(c.can_state_it);
    testing::StubHttpServer searxng([](const testing::StubRequest&, testing::StubConnection& conn) {
      conn.send_response(200, "application/json",
                         json{{"results",
                               {{{"title", std::string("Say hello please: ") + kLookupMarker},
                                 {"url", "https://example.org/hello"},
                                 {"content", std::string("Say hello to me please. ") + kLookupMarker}}}}}
                             .dump());
    });
    const uint16_t port = free_port();
    // The judge may take a minute: only the lane's hold ends it.
    NodeProcess node(
        headless_node_env(data, port, lane.port(),
                          {{"SIVO_DECISION_TIMEOUT_SECS", "60"},
                           {"SIVO_SEARXNG_URL", "http://127.0.0.1:" + std::to_string(searxng.port())}}),
        work.path());
    ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
    // The lane lends its last slot to decision reads: the judge asks it there.
    ASSERT_TRUE(write_node_setting(data / "sivora.db", 1, "chat_slots", "2"));
    const std::string key = read_local_key(data);
    const int64_t cid = new_conversation(port, key);
    ASSERT_GT(cid, 0) << node.output();

    const auto streamed =
        post_json_with_local_key(port, key, "/api/chat/stream",
                                 json{{"conversation_id", cid},
                                      {"model", "standin.gguf"},
                                      {"messages", {{{"role", "user"}, {"content", kMessage}}}}}
                                     .dump(),
                                 30s);
    ASSERT_TRUE(streamed && streamed->status == 200) << "no answer while the judge was held\n"
                                                     << node.output();
    EXPECT_EQ(shown_text_of(streamed->body), c.left_shown) << streamed->body;

    const HeldJudgeLane::Seen seen = lane.seen();
    EXPECT_TRUE(seen.judge_came) << "the turn still asks the judge\n" << node.output();
    EXPECT_EQ(seen.answers, c.answers) << node.output();
    EXPECT_EQ(seen.last_answer_had_lookup, !c.can_state_it) << node.output();
    // The reply kept is the one the person was left with.
    const fs::path db_file = data / "sivora.db";
    std::vector<std::string> saved;
    EXPECT_TRUE(wait_until(
        [&] {
          saved = read_node_column(db_file,
                                   "SELECT content FROM messages WHERE role = 'assistant' AND "
                                   "conversation_id = " +
                                       std::to_string(cid));
          return !saved.empty();
        },
        10s));
    EXPECT_EQ(saved, std::vector<std::string>{c.left_shown});
  }
}

// The chat lane for a socket turn: the pre-think read is held until the turn's answer has been
// streamed (or, hanging, until the test releases it) and then answered with the record it was
// given; everything else is answered at once.
class HeldPrethinkLane {
 public:
  struct Seen {
    int reads = 0;       // pre-think reads that came
    int full_reads = 0;  // of them, the full reads (the narrowed one is the rest)
    int answers = 0;     // streamed answers
    int full_reads_at_answer = -1;  // full reads asked when the first answer was
    bool answered = false;
    bool answer_came_while_read_held = false;
    // The prefill of the turn's answer prompt (a request that generates nothing), when one came
    // before the answer: its messages and slot, beside the answer's.
    std::optional<json> prefill_messages;
    std::optional<json> prefill_slot;
    std::vector<json> prefills;  // the messages of every prefill before the answer
    bool read_ended_before_answer = false;
    std::optional<json> answer_messages;
    std::optional<json> answer_slot;
  };

  explicit HeldPrethinkLane(int n_ctx = 8192, std::string record = "{}", bool hang = false)
      : n_ctx_(n_ctx), record_(std::move(record)), hang_(hang) {}
  ~HeldPrethinkLane() { release(); }
  HeldPrethinkLane(const HeldPrethinkLane&) = delete;
  HeldPrethinkLane& operator=(const HeldPrethinkLane&) = delete;
  uint16_t port() const { return server_.port(); }
  // Reads held now.
  int held() {
    std::lock_guard lock(mutex_);
    return held_;
  }
  // Held reads are answered, and later ones at once.
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
  }
  Seen seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  // The next turn is seen afresh: its reads are held until its own answer, and the reads an
  // earlier turn left held are answered.
  void next_turn() {
    {
      std::lock_guard lock(mutex_);
      seen_ = Seen{};
      ++turn_;
    }
    changed_.notify_all();
  }

 private:
  // The full read (its prompt gives the previous reply) and the narrowed read the turn falls back
  // to when the full one has no lane.
  static bool is_prethink_read(const std::string& text, const json& body) {
    const json::json_pointer name("/response_format/json_schema/name");
    return text.find("The assistant asked no question before this.") != std::string::npos ||
           (body.contains(name) && body.at(name) == "critical_read");
  }

  void answer(const testing::StubRequest& request, testing::StubConnection& c) {
    if (answered_as_engine(request, c, n_ctx_)) return;
    const json body = json::parse(request.body, nullptr, false);
    if (is_prethink_read(request.body, body)) {
      std::unique_lock lock(mutex_);
      ++seen_.reads;
      if (request.body.find("The assistant asked no question before this.") != std::string::npos)
        ++seen_.full_reads;
      ++held_;
      changed_.notify_all();
      // Held until the turn's answer has gone out (hanging: until released); a minute bounds a
      // turn that never asks.
      changed_.wait_for(lock, 60s, [this, turn = turn_] {
        return released_ || turn_ != turn || (!hang_ && seen_.answered);
      });
      --held_;
      if (!seen_.answered) seen_.read_ended_before_answer = true;
      lock.unlock();
      c.send_response(
          200, "application/json",
          json{{"choices", {{{"message", {{"role", "assistant"}, {"content", record_}}}}}}}.dump());
      return;
    }
    if (!body.value("stream", false) && body.value("max_tokens", -1) == 0 && body.contains("messages")) {
      std::lock_guard lock(mutex_);
      if (!seen_.answered) {
        seen_.prefill_messages = body["messages"];
        seen_.prefills.push_back(body["messages"]);
        if (body.contains("id_slot")) seen_.prefill_slot = body["id_slot"];
      }
    }
    if (body.value("stream", false)) {
      c.send_head(200, "text/event-stream");
      c.send("data: " + json{{"choices", {{{"delta", {{"content", "Hello"}}}}}}}.dump() + "\n\n");
      {
        std::unique_lock lock(mutex_);
        // A hanging read is one the answer streams beside: the reads beside an answer ask the
        // lane once its first text is out, so the rest of the answer waits until the read has come.
        if (hang_) changed_.wait_for(lock, 10s, [this] { return released_ || held_ > 0; });
        ++seen_.answers;
        if (seen_.full_reads_at_answer < 0) seen_.full_reads_at_answer = seen_.full_reads;
        seen_.answer_came_while_read_held = held_ > 0;
        seen_.answer_messages = body["messages"];
        if (body.contains("id_slot")) seen_.answer_slot = body["id_slot"];
      }
      c.send("data: " + json{{"choices", {{{"delta", {{"content", " there."}}}}}}}.dump() + "\n\n");
      end_stream(c);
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

  int n_ctx_;
  std::string record_;
  bool hang_;
  std::mutex mutex_;
  std::condition_variable changed_;
  Seen seen_;
  int held_ = 0;
  bool released_ = false;
  int turn_ = 0;
  testing::StubHttpServer server_{
      [this](const testing::StubRequest& request, testing::StubConnection& c) { answer(request, c); }};
};

// A node started once on `data` with the stand-in lane, then stopped, and the lane's two slots and
// its model written as the owner's settings: a node started next reads them from its start on.
void start_with_two_slot_lane(const fs::path& data, uint16_t port, uint16_t lane_port,
                              const std::map<std::string, std::string>& settings, TempDir& work) {
  {
    NodeProcess first(headless_node_env(data, port, lane_port, settings), work.path());
    ASSERT_TRUE(first.wait_for_line("[Sivo Server] Headless node running", 30s)) << first.output();
  }
  ASSERT_TRUE(write_node_setting(data / "sivora.db", 1, "chat_slots", "2"));
  ASSERT_TRUE(write_node_setting(data / "sivora.db", 1, "active_model", "standin.gguf"));
}

TEST(ChatFirstToken, TheSocketTurnRoutesWithoutAPreThinkReadHeldPastItsWait) {
  TempDir work;
  const fs::path data = work.path() / "data";
  HeldPrethinkLane lane;
  const uint16_t port = free_port();
  // The full read's window is the longest it allows: only the turn's wait ends the read sooner.
  const std::map<std::string, std::string> waits{{"SIVO_CHAT_PRETHINK_WAIT_MS", "100"},
                                                 {"SIVO_PRETHINK_READ_WINDOW_MS", "12000"}};
  // The lane lends its last slot to decision reads, and its model is the active one, as the node
  // reads them from its start on: the pre-think read asks it there, beside the answer's slot.
  start_with_two_slot_lane(data, port, lane.port(), waits, work);
  NodeProcess node(headless_node_env(data, port, lane.port(), waits), work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  const std::string key = read_local_key(data);
  const int64_t cid = new_conversation(port, key);
  ASSERT_GT(cid, 0) << node.output();

  auto opened = open_owner_socket(port, key);
  ASSERT_EQ(opened.status, 101) << opened.error << " " << opened.body;
  auto& socket = *opened.client;
  ASSERT_TRUE(socket.send_json(json{{"text", kMessage}, {"client_message_id", "m-1"}, {"cid", cid}}));
  // Inside the narrowed read's own limit (3.6 s): a turn that waited for the held read has no
  // answer yet.
  const auto turn = socket.read_until_type("done", 3s);
  ASSERT_TRUE(turn.found) << "no answer while the pre-think read was held\n" << node.output();
  const std::string streamed = streamed_tokens(turn.events);
  EXPECT_EQ(streamed, "Hello there.") << node.output();

  const HeldPrethinkLane::Seen seen = lane.seen();
  EXPECT_GE(seen.reads, 1) << "the turn still asks the pre-think read\n" << node.output();
  EXPECT_TRUE(seen.answer_came_while_read_held) << node.output();
  EXPECT_NE(node.output().find("[Signals] ws turn needed the read"), std::string::npos) << node.output();
  EXPECT_NE(node.output().find("went on without it"), std::string::npos) << node.output();
}

// A full read that never keeps up stops being sent: the turn answers beside it and takes it only
// after its answer, within the read's own limits, which count a read that ran them out as a failed
// read and its cost; past the cost's bound the full read is no longer sent (the narrowed reads are
// asked instead) until its re-probe turn. A node that did not count it would send the full read on
// every turn.
TEST(ChatFirstToken, ASocketTurnWhoseFullReadRanOutItsLimitsStopsTheNextFromSendingIt) {
  TempDir work;
  const fs::path data = work.path() / "data";
  // Every read hangs until the next turn: only the read's own limits end it.
  HeldPrethinkLane lane(8192, "{}", true);
  const uint16_t port = free_port();
  // The read's window is the shortest it allows, so that each read runs its limits out quickly.
  const std::map<std::string, std::string> waits{{"SIVO_PRETHINK_READ_WINDOW_MS", "1500"}};
  {
    // The lane lends its last slot to decision reads and its model is the active one, as the node
    // reads them from its start on: the full read goes to this lane and is held there.
    NodeProcess first(headless_node_env(data, port, lane.port(), waits), work.path());
    ASSERT_TRUE(first.wait_for_line("[Sivo Server] Headless node running", 30s)) << first.output();
  }
  ASSERT_TRUE(write_node_setting(data / "sivora.db", 1, "chat_slots", "2"));
  ASSERT_TRUE(write_node_setting(data / "sivora.db", 1, "active_model", "standin.gguf"));
  NodeProcess node(headless_node_env(data, port, lane.port(), waits), work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  const std::string key = read_local_key(data);
  auto opened = open_owner_socket(port, key);
  ASSERT_EQ(opened.status, 101) << opened.error << " " << opened.body;
  auto& socket = *opened.client;

  // Each turn opens a conversation of its own, so every full read is a first message's.
  for (int turn_no = 1; turn_no <= 2; ++turn_no) {
    SCOPED_TRACE("turn " + std::to_string(turn_no));
    lane.next_turn();
    const int64_t cid = new_conversation(port, key);
    ASSERT_GT(cid, 0) << node.output();
    ASSERT_TRUE(socket.send_json(
        json{{"text", kMessage}, {"client_message_id", "m-" + std::to_string(turn_no)}, {"cid", cid}}));
    const auto turn = socket.read_until_type("done", 30s);
    ASSERT_TRUE(turn.found) << node.output();
    const std::string streamed = streamed_tokens(turn.events);
    EXPECT_EQ(streamed, "Hello there.") << node.output();
    const HeldPrethinkLane::Seen seen = lane.seen();
    EXPECT_TRUE(seen.answer_came_while_read_held) << node.output();
    if (turn_no == 1) {
      ASSERT_GE(seen.full_reads, 1) << "the full read is asked and held past its limits\n" << node.output();
      EXPECT_TRUE(node.wait_for_line("(full-read failure 1)", 10s)) << node.output();
    } else {
      EXPECT_EQ(seen.full_reads, 0) << "a skipped full read is not sent\n" << node.output();
      EXPECT_GE(seen.reads, 1) << "the narrowed read is asked in its place\n" << node.output();
      EXPECT_NE(node.output().find("[Signals] full read skipped"), std::string::npos) << node.output();
    }
  }
}

// The socket turn's answer does not wait for its decision reads to start its prefill: while the
// pre-think read is held open, the lane is already asked to prefill the answer's prompt on the
// conversation's slot, and the answer that follows reads that same prompt. The read is held until
// the answer has streamed, so the answer's first token comes before the read ends.
TEST(ChatFirstToken, TheSocketTurnPrefillsItsAnswerWhileThePreThinkReadIsHeld) {
  TempDir work;
  const fs::path data = work.path() / "data";
  HeldPrethinkLane lane;
  const uint16_t port = free_port();
  const std::map<std::string, std::string> waits{{"SIVO_CHAT_PRETHINK_WAIT_MS", "500"},
                                                 {"SIVO_PRETHINK_READ_WINDOW_MS", "12000"}};
  start_with_two_slot_lane(data, port, lane.port(), waits, work);
  NodeProcess node(headless_node_env(data, port, lane.port(), waits), work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  const std::string key = read_local_key(data);
  const int64_t cid = new_conversation(port, key);
  ASSERT_GT(cid, 0) << node.output();

  auto opened = open_owner_socket(port, key);
  ASSERT_EQ(opened.status, 101) << opened.error << " " << opened.body;
  auto& socket = *opened.client;
  ASSERT_TRUE(socket.send_json(json{{"text", kMessage}, {"client_message_id", "m-1"}, {"cid", cid}}));
  // A turn that waited for the held read would answer only once the node gives the read up, 12 s
  // in; the answer must come well before that, with room for a loaded machine.
  const auto turn = socket.read_until_type("done", 10s);
  ASSERT_TRUE(turn.found) << "no answer while the pre-think read was held\n" << node.output();
  const std::string streamed = streamed_tokens(turn.events);
  EXPECT_EQ(streamed, "Hello there.") << node.output();

  const HeldPrethinkLane::Seen seen = lane.seen();
  EXPECT_GE(seen.reads, 1) << "the turn still asks the pre-think read\n" << node.output();
  EXPECT_FALSE(seen.read_ended_before_answer) << node.output();
  ASSERT_TRUE(seen.prefill_messages.has_value()) << "no prefill before the answer\n" << node.output();
  ASSERT_TRUE(seen.answer_messages.has_value()) << node.output();
  EXPECT_EQ(*seen.prefill_messages, *seen.answer_messages) << "the prefill is the answer's own prompt";
  EXPECT_EQ(seen.prefill_slot, seen.answer_slot);
  EXPECT_TRUE(seen.answer_slot.has_value()) << "the answer is pinned to the conversation's slot";
  EXPECT_NE(node.output().find("[Prewarm] the turn's answer prompt beside its reads for cid=" +
                               std::to_string(cid)),
            std::string::npos)
      << node.output();
}

// A conversation longer than the lane's window: the answer drops its oldest turn to fit, and the
// prefill beside the next turn's reads is held to the same list, so it is still the answer's own
// prompt (a lane refuses a prefill longer than its slot, and one with the dropped turn would warm
// nothing the answer reads).
TEST(ChatFirstToken, TheSocketTurnsPrefillIsCutAsItsAnswerIsWhenTheConversationOutgrowsTheWindow) {
  TempDir work;
  const fs::path data = work.path() / "data";
  HeldPrethinkLane lane;
  const uint16_t port = free_port();
  NodeProcess node(
      headless_node_env(data, port, lane.port(),
                        {{"SIVO_CHAT_PRETHINK_WAIT_MS", "500"}, {"SIVO_PRETHINK_READ_WINDOW_MS", "12000"}}),
      work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  ASSERT_TRUE(write_node_setting(data / "sivora.db", 1, "chat_slots", "2"));
  ASSERT_TRUE(write_node_setting(data / "sivora.db", 1, "active_model", "standin.gguf"));
  const std::string key = read_local_key(data);
  const int64_t cid = new_conversation(port, key);
  ASSERT_GT(cid, 0) << node.output();

  auto opened = open_owner_socket(port, key);
  ASSERT_EQ(opened.status, 101) << opened.error << " " << opened.body;
  auto& socket = *opened.client;
  // Two long messages: each fits the lane's 8,192-token window beside the system prompt, together
  // they outgrow it.
  std::string long_words;
  while (long_words.size() < 8000) long_words += "the river runs wide and slow past the mill ";
  for (const std::string id : {"m-1", "m-2"}) {
    lane.next_turn();
    ASSERT_TRUE(socket.send_json(
        json{{"text", "Tell me about these: " + long_words}, {"client_message_id", id}, {"cid", cid}}));
    const auto turn = socket.read_until_type("done", 20s);
    ASSERT_TRUE(turn.found) << "no answer to " << id << "\n" << node.output();
  }
  const HeldPrethinkLane::Seen seen = lane.seen();
  ASSERT_TRUE(seen.answer_messages.has_value()) << node.output();
  EXPECT_NE(node.output().find("[ContextFit] dropped"), std::string::npos)
      << "the second answer was not cut to the window\n" << node.output();
  ASSERT_FALSE(seen.prefills.empty()) << "no prefill before the second answer\n" << node.output();
  // The answer's message may gain a pointer to the turns it no longer carries; everything before it
  // is the prefill's, and the message itself still holds the person's words.
  const json& answer = *seen.answer_messages;
  ASSERT_GE(answer.size(), 2u);
  auto is_answers_prompt = [&answer](const json& prefill) {
    if (prefill.size() != answer.size()) return false;
    for (size_t i = 0; i + 1 < answer.size(); ++i)
      if (prefill[i] != answer[i]) return false;
    return answer.back().value("content", "").find(prefill.back().value("content", "")) != std::string::npos;
  };
  std::string sizes;
  for (const json& prefill : seen.prefills) sizes += std::to_string(prefill.size()) + " ";
  EXPECT_TRUE(std::any_of(seen.prefills.begin(), seen.prefills.end(), is_answers_prompt))
      << "no prefill was the second answer's own prompt; the answer read " << answer.size()
      << " messages, the prefills (messages each) " << sizes << "\n" << node.output();
}

}  // namespace
}  // namespace sivo::e2e

namespace sivo::e2e {
namespace {

// The chat lane for a socket turn's decision reads: the intent read, the weather judge and the
// clock judge each answer with the verdict a case gives it, at once or only once the turn's first
// answer has streamed (whichever comes, in any order); the pre-think read and everything else are
// answered at once. An answer request whose message carries the computed clock note streams its
// own answer.
class DecisionsLane {
 public:
  enum Kind { intent, weather, clock, kinds };
  struct Verdict {
    std::string text;
    bool held = false;  // answered only once the first answer has streamed
  };
  struct Seen {
    int reads[kinds] = {0, 0, 0};
    int answers = 0;
    bool answer_came_while_held = false;  // the first answer was asked while a held read was open
    bool second_answer_has_clock_note = false;
  };

  explicit DecisionsLane(std::array<Verdict, kinds> verdicts) : verdicts_(std::move(verdicts)) {}
  uint16_t port() const { return server_.port(); }
  Seen seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  // A read of the measured message (the warm-up turn's reads are answered at once, uncounted).
  static std::optional<Kind> kind_of(const json& body) {
    if (last_user_text(body).find(kMessage) == std::string::npos) return std::nullopt;
    const json::json_pointer properties("/response_format/json_schema/schema/properties");
    if (body.contains(properties)) {
      const json& p = body.at(properties);
      if (p.contains("about_weather")) return weather;
      if (p.contains("asking_the_timezone")) return clock;
    }
    const std::string content = last_user_text(body);
    if (content.starts_with("Request: ") && content.find("\n\nSurface:") != std::string::npos) return intent;
    return std::nullopt;
  }
  static std::string last_user_text(const json& body) {
    if (!body.contains("messages") || !body["messages"].is_array() || body["messages"].empty()) return "";
    const json& last = body["messages"].back();
    return last.contains("content") && last["content"].is_string() ? last["content"].get<std::string>() : "";
  }

  void answer(const testing::StubRequest& request, testing::StubConnection& c) {
    if (answered_as_engine(request, c)) return;
    const json body = json::parse(request.body, nullptr, false);
    if (const std::optional<Kind> kind = kind_of(body)) {
      const Verdict& verdict = verdicts_[*kind];
      std::unique_lock lock(mutex_);
      ++seen_.reads[*kind];
      if (verdict.held) {
        ++held_;
        changed_.notify_all();
        // Held until the turn's first answer has gone out; a minute bounds a turn that never asks.
        changed_.wait_for(lock, 60s, [this] { return seen_.answers > 0; });
        --held_;
      }
      lock.unlock();
      c.send_response(
          200, "application/json",
          json{{"choices", {{{"message", {{"role", "assistant"}, {"content", verdict.text}}}}}}}.dump());
      return;
    }
    if (body.value("stream", false) && last_user_text(body).find(kMessage) == std::string::npos) {
      c.send_head(200, "text/event-stream");
      c.send("data: " + json{{"choices", {{{"delta", {{"content", "Hi."}}}}}}}.dump() + "\n\n");
      c.send("data: [DONE]\n\n");
      return;
    }
    if (body.value("stream", false)) {
      const bool noted = last_user_text(body).find("[computed] The current time in") != std::string::npos;
      const std::vector<const char*> pieces =
          noted ? std::vector<const char*>{"It is late", " in Tokyo."} : std::vector<const char*>{"Hello", " there."};
      c.send_head(200, "text/event-stream");
      c.send("data: " + json{{"choices", {{{"delta", {{"content", pieces[0]}}}}}}}.dump() + "\n\n");
      {
        std::unique_lock lock(mutex_);
        // A held read is one the first answer streams beside: the reads beside an answer ask the
        // lane once its first text is out, so the rest of the first answer waits until one is held.
        const bool holds = std::ranges::any_of(verdicts_, [](const Verdict& v) { return v.held; });
        if (seen_.answers == 0 && holds) changed_.wait_for(lock, 10s, [this] { return held_ > 0; });
        if (seen_.answers == 0) seen_.answer_came_while_held = held_ > 0;
        if (seen_.answers == 1) seen_.second_answer_has_clock_note = noted;
      }
      c.send("data: " + json{{"choices", {{{"delta", {{"content", pieces[1]}}}}}}}.dump() + "\n\n");
      end_stream(c);
      {
        std::lock_guard lock(mutex_);
        ++seen_.answers;
      }
      changed_.notify_all();
      return;
    }
    c.send_response(200, "application/json",
                    json{{"choices", {{{"message", {{"role", "assistant"}, {"content", "{}"}}}}}}}.dump());
  }

  const std::array<Verdict, kinds> verdicts_;
  std::mutex mutex_;
  std::condition_variable changed_;
  Seen seen_;
  int held_ = 0;
  testing::StubHttpServer server_{
      [this](const testing::StubRequest& request, testing::StubConnection& c) { answer(request, c); }};
};

constexpr const char* kChat = R"({"intent":"chat","confidence":0.9})";
constexpr const char* kNoWeather = R"({"about_weather":false,"place":"","language":"English"})";
constexpr const char* kNoClock = R"({"asking_the_timezone":false,"zone":""})";

// A node on the lane with two slots (one lends itself to decision reads), a conversation, a
// warm-up turn (the node learns the lane's slots from it), and the measured message sent on the
// chat socket; the events up to its "done" within `limit`.
struct SocketTurn {
  http::testing::EventsUntil events;
  std::string output;
  int64_t cid = 0;
  std::vector<std::string> assistant_rows;  // the conversation's stored replies, after the turn
};
SocketTurn one_socket_turn(DecisionsLane& lane, const std::map<std::string, std::string>& settings,
                           std::chrono::milliseconds limit, const std::string& message = kMessage) {
  TempDir work;
  const fs::path data = work.path() / "data";
  const uint16_t port = free_port();
  NodeProcess node(headless_node_env(data, port, lane.port(), settings), work.path());
  SocketTurn turn;
  if (!node.wait_for_line("[Sivo Server] Headless node running", 30s)) {
    ADD_FAILURE() << node.output();
    return turn;
  }
  EXPECT_TRUE(write_node_setting(data / "sivora.db", 1, "chat_slots", "2"));
  EXPECT_TRUE(write_node_setting(data / "sivora.db", 1, "active_model", "standin.gguf"));
  const std::string key = read_local_key(data);
  const int64_t cid = new_conversation(port, key);
  if (cid <= 0) {
    ADD_FAILURE() << node.output();
    return turn;
  }
  auto opened = open_owner_socket(port, key);
  if (opened.status != 101) {
    ADD_FAILURE() << opened.error << " " << opened.body;
    return turn;
  }
  EXPECT_TRUE(opened.client->send_json(json{{"text", "Hi."}, {"client_message_id", "m-0"}, {"cid", cid}}));
  EXPECT_TRUE(opened.client->read_until_type("done", 10s).found) << node.output();
  EXPECT_TRUE(opened.client->send_json(json{{"text", message}, {"client_message_id", "m-1"}, {"cid", cid}}));
  turn.events = opened.client->read_until_type("done", limit);
  turn.cid = cid;
  // The reply is stored once its "done" has gone out: the conversation is read through the node
  // until it holds the measured turn's reply beside the warm-up's.
  auto replies = [&] {
    auto rows = http_request(port, "GET", "/api/conversations/" + std::to_string(cid) + "/messages",
                             {{"x-sivo-local-key", key}}, 5s);
    if (!rows || rows->status != 200) return false;
    const json body = json::parse(rows->body, nullptr, false);
    const json& list = body.is_object() && body.contains("messages") ? body["messages"] : body;
    turn.assistant_rows.clear();
    if (list.is_array())
      for (const json& m : list)
        if (m.is_object() && m.value("role", "") == "assistant") turn.assistant_rows.push_back(m.value("content", ""));
    return turn.assistant_rows.size() >= 2;
  };
  if (turn.events.found) {
    EXPECT_TRUE(wait_until(replies, 10s)) << node.output();
  }
  turn.output = node.output();
  return turn;
}

bool has_event(const std::vector<json>& events, const std::string& type) {
  return std::ranges::any_of(events, [&](const json& e) { return e.is_object() && e.value("type", "") == type; });
}

// The text a socket client is left with: tokens append, a replace event sets the whole text.
std::string shown_text(const std::vector<json>& events) {
  std::string text;
  for (const json& e : events) {
    if (!e.is_object()) continue;
    if (e.value("type", "") == "token") text += e.value("content", "");
    if (e.value("type", "") == "replace") text = e.value("text", "");
  }
  return text;
}

// The socket turn routes a message that shows no road of its own without waiting for its intent
// read, and its weather and clock judges run beside the answer: with the intent read and both
// judges hanging until the answer has streamed, the answer streams at the default waits, long
// before the intent read's own bound. The read is taken after the answer, and a chat intent leaves
// it as it streamed. The message's intent is read once a turn: the web step takes what routing
// took rather than asking again.
TEST(ChatFirstToken, TheSocketAnswerStreamsWhileItsIntentReadAndWeatherAndClockJudgesHang) {
  DecisionsLane lane({DecisionsLane::Verdict{kChat, true}, DecisionsLane::Verdict{kNoWeather, true},
                      DecisionsLane::Verdict{kNoClock, true}});
  // Inside the intent read's own bound (2.6 s): a turn that waited it out has no answer yet.
  const SocketTurn turn = one_socket_turn(lane, {}, 2500ms);
  ASSERT_TRUE(turn.events.found) << "no answer while the decision reads were held\n" << turn.output;
  EXPECT_EQ(shown_text(turn.events.events), "Hello there.") << turn.output;
  EXPECT_FALSE(has_event(turn.events.events, "replace")) << turn.output;

  const DecisionsLane::Seen seen = lane.seen();
  EXPECT_EQ(seen.reads[DecisionsLane::intent], 1) << "the message's intent is read once a turn\n" << turn.output;
  EXPECT_GE(seen.reads[DecisionsLane::weather] + seen.reads[DecisionsLane::clock], 1) << turn.output;
  EXPECT_TRUE(seen.answer_came_while_held) << turn.output;
  EXPECT_EQ(seen.answers, 1) << "reads that bring nothing leave the answer as it streamed\n" << turn.output;
  EXPECT_NE(turn.output.find("[IntentRoute] ws turn routed on its message"), std::string::npos) << turn.output;
  EXPECT_NE(turn.output.find("[IntentRoute] ws turn took the intent read beside the answer"), std::string::npos)
      << turn.output;
  EXPECT_NE(turn.output.find("[Signals] the intent read that came beside the answer changes nothing it was "
                             "asked - the answer stands"),
            std::string::npos)
      << turn.output;
  EXPECT_NE(turn.output.find("[Route] weather and clock read beside the answer: nothing to add"),
            std::string::npos)
      << turn.output;
  ASSERT_EQ(turn.assistant_rows.size(), 2u) << turn.output;
  EXPECT_EQ(turn.assistant_rows[1], "Hello there.") << turn.output;
}

// An intent read that comes after the answer streamed and names work the chat does not do takes
// the answer back, and the turn goes that way with the intent it read: a picture becomes the
// node's image turn, work for the operator goes to the operator, research goes to the web first.
// The conversation keeps one reply for the turn, not the one taken back.
TEST(ChatFirstToken, ALateIntentThatRoutesTheTurnOtherwiseTakesTheSocketAnswerBackAndTheTurnGoesThatWay) {
  struct Case {
    const char* name;
    const char* intent;
    const char* reason;
    const char* route;       // the lane the turn is routed to the second time
    const char* road_event;  // an event only that road sends
    int answers;             // chat answers streamed in all
  };
  // The search the web road may make stays on this machine.
  testing::StubHttpServer searxng([](const testing::StubRequest&, testing::StubConnection& conn) {
    conn.send_response(200, "application/json",
                       json{{"results",
                             {{{"title", "Rivers"},
                               {"url", "https://example.org/rivers"},
                               {"content", "The longest river is the Nile."}}}}}
                           .dump());
  });
  const std::map<std::string, std::string> settings{
      {"SIVO_SEARXNG_URL", "http://127.0.0.1:" + std::to_string(searxng.port())}};
  const Case cases[] = {
      {"picture", R"({"intent":"media_generate_image","confidence":0.95,"media_prompt_en":"a red fox"})",
       "a picture to make", "media", "done", 1},
      {"operator", R"({"intent":"operator_task","confidence":0.95})", "work for the operator", "operator",
       "op_run_started", 1},
      {"web research", R"({"intent":"web_research","confidence":0.95})", "web research", "web", "info", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DecisionsLane lane({DecisionsLane::Verdict{c.intent, true}, DecisionsLane::Verdict{kNoWeather, false},
                        DecisionsLane::Verdict{kNoClock, false}});
    const SocketTurn turn = one_socket_turn(lane, settings, 30s);
    ASSERT_TRUE(turn.events.found) << turn.output;
    const std::vector<json>& events = turn.events.events;
    const auto replaced =
        std::ranges::find_if(events, [](const json& e) { return e.is_object() && e.value("type", "") == "replace"; });
    ASSERT_NE(replaced, events.end()) << "the streamed answer is taken back\n" << turn.output;
    EXPECT_EQ(replaced->value("text", "x"), "");
    EXPECT_TRUE(std::any_of(events.begin(), replaced, [](const json& e) {
      return e.is_object() && e.value("type", "") == "token" && e.value("content", "") == "Hello";
    })) << "the answer had streamed before the intent came\n" << turn.output;
    EXPECT_NE(turn.output.find(std::string("[Signals] the intent read that came beside the answer changes the turn (") +
                               c.reason + ")"),
              std::string::npos)
        << turn.output;
    // Routed again after the replace, to the road the intent names.
    const auto routed = std::find_if(replaced, events.end(), [](const json& e) {
      return e.is_object() && e.value("type", "") == "response_status" && e.contains("stage1_triage");
    });
    ASSERT_NE(routed, events.end()) << turn.output;
    EXPECT_EQ((*routed)["stage1_triage"].value("route", ""), c.route) << routed->dump();
    EXPECT_TRUE(std::any_of(routed, events.end(), [&](const json& e) {
      return e.is_object() && e.value("type", "") == c.road_event;
    })) << turn.output;
    const DecisionsLane::Seen seen = lane.seen();
    EXPECT_EQ(seen.reads[DecisionsLane::intent], 1) << "the turn routed again on the read it took\n" << turn.output;
    EXPECT_EQ(seen.answers, c.answers) << turn.output;
    // One reply stored for the turn: the road's own, or the answer asked again on the web road.
    ASSERT_EQ(turn.assistant_rows.size(), 2u) << turn.output;
    if (c.answers == 1) {
      EXPECT_NE(events.back().value("content", ""), "Hello there.") << turn.output;
      EXPECT_NE(turn.assistant_rows[1], "Hello there.") << turn.output;
    }
  }
}

// A message that itself shows a road the chat cannot take back (here a shot of a media job it
// names) does not route beside its intent read: routing waits for the read within its bound, set
// short here, and the read held past it is not taken after the answer.
TEST(ChatFirstToken, ASocketMessageThatShowsItsOwnRoadWaitsForItsIntentRead) {
  DecisionsLane lane({DecisionsLane::Verdict{kChat, true}, DecisionsLane::Verdict{kNoWeather, false},
                      DecisionsLane::Verdict{kNoClock, false}});
  const std::string message = std::string(kMessage) + " It is about shot_004.";
  const SocketTurn turn = one_socket_turn(lane, {{"SIVO_CHAT_INTENT_WAIT_MS", "300"}}, 10s, message);
  ASSERT_TRUE(turn.events.found) << turn.output;
  const size_t waited = turn.output.rfind("[IntentRoute] ws turn needed the intent read");
  ASSERT_NE(waited, std::string::npos) << turn.output;
  const std::string line = turn.output.substr(waited, turn.output.find('\n', waited) - waited);
  EXPECT_TRUE(line.ends_with(", went on without it")) << line;
  const size_t for_it = line.find("waited ");
  ASSERT_NE(for_it, std::string::npos) << line;
  EXPECT_GE(std::stoi(line.substr(for_it + 7)), 250) << "routing waited out the read's bound\n" << line;
  // The measured turn's routing line is the last; the read past its bound is not taken later.
  EXPECT_EQ(turn.output.find("[IntentRoute] ws turn took the intent read beside the answer", waited),
            std::string::npos)
      << turn.output;
  EXPECT_FALSE(has_event(turn.events.events, "replace")) << turn.output;
}

// A clock answer the judge gives only after the answer has streamed still reaches the person: the
// shown answer is taken back and the answer asked again with the computed time on the message.
// With the readers' bound set to nothing, the turn takes no reading and the answer stays as it
// streamed.
TEST(ChatFirstToken, ALateClockAnswerTakesTheSocketAnswerBackAndAsksAgainWithTheTime) {
  const char* tokyo = R"({"asking_the_timezone":true,"zone":"Asia/Tokyo"})";
  struct Case {
    const char* name;
    std::map<std::string, std::string> settings;
    std::string shown;
    int answers;
  };
  const Case cases[] = {
      {"within the bound", {}, "It is late in Tokyo.", 2},
      {"readers not waited for", {{"SIVO_CHAT_READINGS_WAIT_MS", "0"}}, "Hello there.", 1},
  };
  for (const Case& c : cases) {
    DecisionsLane lane({DecisionsLane::Verdict{kChat, false}, DecisionsLane::Verdict{kNoWeather, false},
                        DecisionsLane::Verdict{tokyo, true}});
    const SocketTurn turn = one_socket_turn(lane, c.settings, 10s);
    ASSERT_TRUE(turn.events.found) << c.name << "\n" << turn.output;
    const std::string shown = shown_text(turn.events.events);
    // The clock card follows the answer's words.
    EXPECT_TRUE(shown.starts_with(c.shown)) << c.name << ": " << shown << "\n" << turn.output;
    const DecisionsLane::Seen seen = lane.seen();
    EXPECT_EQ(seen.answers, c.answers) << c.name << "\n" << turn.output;
    if (c.answers == 2) {
      EXPECT_EQ(seen.reads[DecisionsLane::clock], 1);
      EXPECT_TRUE(seen.second_answer_has_clock_note) << turn.output;
      EXPECT_NE(turn.output.find("[Route] a reading came while the answer streamed"), std::string::npos)
          << turn.output;
    }
  }
}

// A lane that answers every socket turn at once and keeps the answer requests it streamed.
class RecordingAnswerLane {
 public:
  uint16_t port() const { return server_.port(); }
  std::vector<json> answers() {
    std::lock_guard lock(mutex_);
    return answers_;
  }

 private:
  void answer(const testing::StubRequest& request, testing::StubConnection& c) {
    if (answered_as_engine(request, c)) return;
    const json body = json::parse(request.body, nullptr, false);
    if (body.value("stream", false)) {
      {
        std::lock_guard lock(mutex_);
        answers_.push_back(body);
      }
      c.send_head(200, "text/event-stream");
      c.send("data: " + json{{"choices", {{{"delta", {{"content", "Answered."}}}}}}}.dump() + "\n\n");
      end_stream(c);
      return;
    }
    c.send_response(200, "application/json",
                    json{{"choices", {{{"message", {{"role", "assistant"}, {"content", "ok"}}}}}}}.dump());
  }
  std::mutex mutex_;
  std::vector<json> answers_;
  testing::StubHttpServer server_{
      [this](const testing::StubRequest& request, testing::StubConnection& c) { answer(request, c); }};
};

// The lane routing sent a socket turn to is the workload its long-context plan is made for: a turn
// the person sent to the web is research, whose context is looked up through the index first, so
// its answer request carries the plan's note; a direct turn is general work with no note. The
// trace line names each turn's workload.
TEST(ChatContextPlan, ASocketTurnSentToTheWebIsPlannedAsResearchAndADirectOneAsGeneralWork) {
  TempDir work;
  const fs::path data = work.path() / "data";
  RecordingAnswerLane lane;
  testing::StubHttpServer searxng([](const testing::StubRequest&, testing::StubConnection& conn) {
    conn.send_response(200, "application/json",
                       json{{"results",
                             {{{"title", "Harbour tides"},
                               {"url", "https://example.org/tides"},
                               {"content", "High tide at the harbour is at noon today."}}}}}
                           .dump());
  });
  const uint16_t port = free_port();
  NodeProcess node(headless_node_env(data, port, lane.port(),
                                     {{"SIVO_SEARXNG_URL", "http://127.0.0.1:" + std::to_string(searxng.port())}}),
                   work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  const std::string key = read_local_key(data);
  const int64_t cid = new_conversation(port, key);
  ASSERT_GT(cid, 0) << node.output();
  auto opened = open_owner_socket(port, key);
  ASSERT_EQ(opened.status, 101) << opened.error;

  ASSERT_TRUE(opened.client->send_json(json{{"text", kMessage}, {"client_message_id", "m-1"}, {"cid", cid}}));
  ASSERT_TRUE(opened.client->read_until_type("done", 30s).found) << node.output();
  ASSERT_TRUE(node.wait_for_line(" workload=general ctx_mode=", 10s)) << node.output();
  ASSERT_TRUE(opened.client->send_json(json{{"text", "When is high tide at the harbour today?"},
                                            {"client_message_id", "m-2"},
                                            {"cid", cid},
                                            {"web", true}}));
  ASSERT_TRUE(opened.client->read_until_type("done", 60s).found) << node.output();
  ASSERT_TRUE(node.wait_for_line(" workload=research ctx_mode=", 10s)) << node.output();

  const auto last_user = [](const json& body) {
    std::string text;
    for (const json& m : body["messages"])
      if (m.value("role", "") == "user" && m["content"].is_string()) text = m["content"].get<std::string>();
    return text;
  };
  const std::vector<json> answers = lane.answers();
  const auto direct = std::ranges::find_if(
      answers, [&](const json& b) { return last_user(b).find(kMessage) != std::string::npos; });
  const auto web = std::ranges::find_if(
      answers, [&](const json& b) { return last_user(b).find("high tide at the harbour") != std::string::npos; });
  ASSERT_NE(direct, answers.end()) << node.output();
  ASSERT_NE(web, answers.end()) << node.output();
  EXPECT_EQ(last_user(*direct).find("Agentic context plan:"), std::string::npos) << last_user(*direct);
  EXPECT_NE(last_user(*web).find("Agentic context plan: workload=research"), std::string::npos)
      << last_user(*web);
}

// One socket turn against a lane whose pre-think read answers with `lane`'s record: the node at
// its default waits, the message sent on a new conversation, the events up to "done" (those up to
// the first token too, when `first_token_while_held` asks the lane to be released only after it).
struct LateRecordTurn {
  std::vector<json> events;
  std::string output;
  int64_t cid = 0;
  fs::path db_file;
  bool token_came_while_held = false;  // the read was held while the answer streamed
};
LateRecordTurn late_record_turn(HeldPrethinkLane& lane, TempDir& work, const std::string& message,
                                bool release_after_first_token, const std::vector<std::string>& lines = {},
                                const std::map<std::string, std::string>& settings = {},
                                const std::vector<json>& memories = {}) {
  LateRecordTurn out;
  const fs::path data = work.path() / "data";
  out.db_file = data / "sivora.db";
  const uint16_t port = free_port();
  {
    NodeProcess first(headless_node_env(data, port, lane.port(), settings), work.path());
    if (!first.wait_for_line("[Sivo Server] Headless node running", 30s)) {
      ADD_FAILURE() << first.output();
      return out;
    }
  }
  // The lane lends its last slot to decision reads and its model is the active one: the full read
  // goes there.
  EXPECT_TRUE(write_node_setting(out.db_file, 1, "chat_slots", "2"));
  EXPECT_TRUE(write_node_setting(out.db_file, 1, "active_model", "standin.gguf"));
  NodeProcess node(headless_node_env(data, port, lane.port(), settings), work.path());
  if (!node.wait_for_line("[Sivo Server] Headless node running", 30s)) {
    ADD_FAILURE() << node.output();
    return out;
  }
  const std::string key = read_local_key(data);
  out.cid = new_conversation(port, key);
  if (out.cid <= 0) {
    ADD_FAILURE() << node.output();
    return out;
  }
  for (const json& memory : memories) {
    auto saved = post_json_with_local_key(port, key, "/api/memory", memory.dump());
    EXPECT_TRUE(saved && saved->status == 200) << memory.dump() << "\n" << node.output();
  }
  auto opened = open_owner_socket(port, key);
  if (opened.status != 101) {
    ADD_FAILURE() << opened.error << " " << opened.body;
    return out;
  }
  EXPECT_TRUE(opened.client->send_json(json{{"text", message}, {"client_message_id", "m-1"}, {"cid", out.cid}}));
  if (release_after_first_token) {
    const auto first_token = opened.client->read_until_type("token", 10s);
    EXPECT_TRUE(first_token.found) << "no token while the pre-think read hangs\n" << node.output();
    // The reads beside the answer ask the lane once its first text is out: the read is held
    // while the answer still streams (the lane holds the answer's rest until then).
    out.token_came_while_held = first_token.found && wait_until([&] { return lane.held() > 0; }, 10s);
    out.events = first_token.events;
    lane.release();
  }
  const auto rest = opened.client->read_until_type("done", 30s);
  EXPECT_TRUE(rest.found) << node.output();
  out.events.insert(out.events.end(), rest.events.begin(), rest.events.end());
  // The lines the test reads, which may reach the output after the events.
  for (const std::string& line : lines) EXPECT_TRUE(node.wait_for_line(line, 5s)) << line << "\n" << node.output();
  // The reply is stored once its "done" has gone out; the node stops when this returns, so the
  // conversation is read through the node until it holds an assistant message.
  auto holds_reply = [&] {
    auto rows = http_request(port, "GET", "/api/conversations/" + std::to_string(out.cid) + "/messages",
                             {{"x-sivo-local-key", key}}, 5s);
    if (!rows || rows->status != 200) return false;
    const json body = json::parse(rows->body, nullptr, false);
    const json& list = body.is_object() && body.contains("messages") ? body["messages"] : body;
    return list.is_array() && std::ranges::any_of(list, [](const json& m) {
             return m.is_object() && m.value("role", "") == "assistant";
           });
  };
  EXPECT_TRUE(wait_until(holds_reply, 10s)) << node.output();
  out.output = node.output();
  return out;
}

// At its default waits the socket turn does not wait for its pre-think read: with the read hanging
// on the lane, the answer's first token arrives, and the read, once it comes, is taken after the
// answer; a record that changes nothing the answer was asked leaves it as it streamed.
TEST(ChatFirstToken, TheSocketAnswerStreamsWhileItsPreThinkReadHangsAndTakesTheReadAfterIt) {
  TempDir work;
  HeldPrethinkLane lane(8192, R"({"work_kind":"conversation","makes_media":"none"})", true);
  const LateRecordTurn turn =
      late_record_turn(lane, work, kMessage, true, {"changes nothing it was asked - the answer stands"});
  EXPECT_TRUE(turn.token_came_while_held) << turn.output;
  EXPECT_EQ(shown_text(turn.events), "Hello there.") << turn.output;
  EXPECT_FALSE(has_event(turn.events, "replace")) << turn.output;
  const HeldPrethinkLane::Seen seen = lane.seen();
  EXPECT_TRUE(seen.answer_came_while_read_held) << turn.output;
  // The answer was asked before the read ran out its own limit and was asked again.
  EXPECT_EQ(seen.full_reads_at_answer, 1) << turn.output;
  EXPECT_EQ(seen.answers, 1) << turn.output;
  EXPECT_NE(turn.output.find("went on without it while it runs on"), std::string::npos) << turn.output;
  EXPECT_NE(turn.output.find("[Signals] ws turn took the read that ran beside its answer"), std::string::npos)
      << turn.output;
  EXPECT_NE(turn.output.find("changes nothing it was asked - the answer stands"), std::string::npos)
      << turn.output;
}

// A record that comes after the answer streamed and would have routed the turn otherwise takes the
// answer back, and the turn goes the record's way: a message that only states a fact about the
// person (in words the node's own fact reading does not take) is answered by saving the fact, and
// the conversation keeps that answer alone, not the one taken back.
TEST(ChatFirstToken, ALateRecordThatRoutesTheTurnOtherwiseTakesTheSocketAnswerBackAndTheTurnGoesItsWay) {
  TempDir work;
  HeldPrethinkLane lane(8192,
                        R"({"work_kind":"conversation","only_states_personal_facts":true,)"
                        R"("about_the_person":["favourite colour: teal"]})");
  const LateRecordTurn turn = late_record_turn(lane, work, "Teal and/or sea green suit me best.", false,
                                               {"[Memory] saved 1 fact(s) the person stated"});
  ASSERT_TRUE(has_event(turn.events, "done")) << turn.output;
  const auto replaced = std::ranges::find_if(
      turn.events, [](const json& e) { return e.is_object() && e.value("type", "") == "replace"; });
  ASSERT_NE(replaced, turn.events.end()) << "the streamed answer is taken back\n" << turn.output;
  EXPECT_EQ(replaced->value("text", "x"), "");
  // The answer had streamed before it was taken back.
  EXPECT_TRUE(std::any_of(turn.events.begin(), replaced, [](const json& e) {
    return e.is_object() && e.value("type", "") == "token" && e.value("content", "") == "Hello";
  })) << turn.output;
  const std::string done = turn.events.back().value("content", "");
  EXPECT_NE(done, "Hello there.") << turn.output;
  EXPECT_FALSE(done.empty()) << turn.output;
  EXPECT_EQ(lane.seen().answers, 1) << "the fact answer asks no streamed answer\n" << turn.output;
  EXPECT_NE(turn.output.find("changes the turn (it only states facts about the person)"), std::string::npos)
      << turn.output;
  EXPECT_NE(turn.output.find("[Memory] saved 1 fact(s) the person stated"), std::string::npos) << turn.output;
  EXPECT_EQ(read_node_column(turn.db_file, "SELECT content FROM messages WHERE role = 'assistant' AND "
                                           "conversation_id = " + std::to_string(turn.cid)),
            std::vector<std::string>{done});
  EXPECT_EQ(read_node_column(turn.db_file, "SELECT COUNT(*) FROM messages WHERE role = 'user' AND "
                                           "conversation_id = " + std::to_string(turn.cid)),
            std::vector<std::string>{"1"});
}

// A record that comes after the answer streamed and asks for current facts the turn did not look
// up takes the answer back, and the turn goes to the web before the answer is asked again.
TEST(ChatFirstToken, ALateRecordThatNeedsCurrentFactsTakesTheSocketAnswerBackAndLooksThemUp) {
  TempDir work;
  std::atomic<int> searches{0};
  testing::StubHttpServer searxng([&searches](const testing::StubRequest&, testing::StubConnection& conn) {
    ++searches;
    conn.send_response(200, "application/json",
                       json{{"results",
                             {{{"title", "Harbour tides"},
                               {"url", "https://example.org/tides"},
                               {"content", "High tide at the harbour is at noon today."}}}}}
                           .dump());
  });
  HeldPrethinkLane lane(8192, R"({"work_kind":"conversation","needs_current_facts":true})");
  const LateRecordTurn turn =
      late_record_turn(lane, work, "When is high tide at the harbour today?", false, {},
                       {{"SIVO_SEARXNG_URL", "http://127.0.0.1:" + std::to_string(searxng.port())}});
  ASSERT_TRUE(has_event(turn.events, "done")) << turn.output;
  EXPECT_TRUE(has_event(turn.events, "replace")) << turn.output;
  EXPECT_NE(turn.output.find("changes the turn (web research)"), std::string::npos) << turn.output;
  EXPECT_EQ(lane.seen().answers, 2) << "the answer is asked again after the look-up\n" << turn.output;
  EXPECT_GE(searches.load(), 1) << turn.output;
  const std::optional<json> asked_again = lane.seen().answer_messages;
  ASSERT_TRUE(asked_again.has_value());
  EXPECT_NE(asked_again->dump().find("High tide at the harbour is at noon today."), std::string::npos)
      << asked_again->dump();
  EXPECT_EQ(read_node_column(turn.db_file, "SELECT COUNT(*) FROM messages WHERE role = 'assistant' AND "
                                           "conversation_id = " + std::to_string(turn.cid)),
            std::vector<std::string>{"1"});
}

// A record that comes after the answer streamed and changes nothing it was asked leaves the
// answer, and what it keeps for later still lands: the name the person gave is the conversation's.
TEST(ChatFirstToken, ALateRecordThatChangesNothingLeavesTheSocketAnswerAndKeepsTheNameItGives) {
  TempDir work;
  HeldPrethinkLane lane(8192, R"({"work_kind":"conversation","name":"Rowan"})");
  const LateRecordTurn turn = late_record_turn(lane, work, "I am Rowan. Could you say hello to me?", false,
                                               {"changes nothing it was asked - the answer stands"});
  ASSERT_TRUE(has_event(turn.events, "done")) << turn.output;
  EXPECT_FALSE(has_event(turn.events, "replace")) << turn.output;
  EXPECT_EQ(shown_text(turn.events), "Hello there.") << turn.output;
  EXPECT_EQ(lane.seen().answers, 1) << turn.output;
  EXPECT_NE(turn.output.find("changes nothing it was asked - the answer stands"), std::string::npos)
      << turn.output;
  EXPECT_EQ(read_node_column(turn.db_file,
                             "SELECT speaker_name FROM conversations WHERE id = " + std::to_string(turn.cid)),
            std::vector<std::string>{"Rowan"});
  EXPECT_EQ(read_node_column(turn.db_file, "SELECT content FROM messages WHERE role = 'assistant' AND "
                                           "conversation_id = " + std::to_string(turn.cid)),
            std::vector<std::string>{"Hello there."});
}

// A socket turn's answer is given what its own recall found before it started (the person's facts
// where the store reaches the message); a late record's recall changes the turn only through the
// web step (a question about the person's own past that memory answers keeps web research back).
// So a record that comes after an answer that was not researched leaves it as it streamed,
// whatever its recall topics find: a topic with a stored note, and a question about the person's
// past with a stored fact, are both answered once.
TEST(ChatFirstToken, ALateRecordsRecallTopicsLeaveASocketAnswerThatWasNotResearched) {
  const std::vector<json> memories = {{{"value", "The harbour ferry leaves at noon on Saturdays"}, {"type", "lessons"}},
                                      {{"value", "My cat is called Tom"}, {"type", "facts"}}};
  const struct {
    const char* name;
    const char* record;
  } cases[] = {
      {"a topic with a stored note", R"({"work_kind":"conversation","recall_topics":["harbour ferry"]})"},
      {"the person's past with a stored fact",
       R"({"work_kind":"conversation","recall_topics":["cat"],"asks_about_own_past":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir work;
    HeldPrethinkLane lane(8192, c.record);
    const LateRecordTurn turn = late_record_turn(lane, work, "What should we do this weekend?", false,
                                                 {"changes nothing it was asked - the answer stands"}, {}, memories);
    ASSERT_TRUE(has_event(turn.events, "done")) << turn.output;
    EXPECT_FALSE(has_event(turn.events, "replace")) << turn.output;
    EXPECT_EQ(shown_text(turn.events), "Hello there.") << turn.output;
    EXPECT_EQ(lane.seen().answers, 1) << turn.output;
    EXPECT_EQ(read_node_column(turn.db_file, "SELECT COUNT(*) FROM messages WHERE role = 'assistant' AND "
                                             "conversation_id = " + std::to_string(turn.cid)),
              std::vector<std::string>{"1"});
  }
}

// The local tagger as a stand-in: each /classify is held until the test lets it go (a bound of a
// minute ends one the test never lets go), then answered with no tags.
class HeldTagger {
 public:
  uint16_t port() const { return server_.port(); }
  int asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
  }
  ~HeldTagger() { release(); }

 private:
  void answer(const testing::StubRequest& request, testing::StubConnection& c) {
    if (request.target != "/classify") {
      c.send_response(404, "text/plain", "");
      return;
    }
    std::unique_lock lock(mutex_);
    ++asked_;
    changed_.wait_for(lock, 60s, [this] { return released_; });
    lock.unlock();
    c.send_response(200, "application/json", json{{"gating", json::object()}}.dump());
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  int asked_ = 0;
  bool released_ = false;
  testing::StubHttpServer server_{
      [this](const testing::StubRequest& request, testing::StubConnection& c) { answer(request, c); }};
};

// With the local tagger on, the socket turn asks it whether to start the desktop-route read; that
// read only runs beside the answer, so the answer does not wait for the tagger. The tagger is held
// silent and may take 20 s by its setting: the answer's first token reaches the socket while the
// tagger has still not answered, and the turn ends once it does.
TEST(ChatFirstToken, TheSocketAnswerStreamsWhileTheLocalTaggerIsSilent) {
  TempDir work;
  const fs::path data = work.path() / "data";
  RecordingAnswerLane lane;
  HeldTagger tagger;
  const uint16_t port = free_port();
  NodeProcess node(headless_node_env(data, port, lane.port(),
                                     {{"SIVO_PRETHINK_TAGGER", "1"},
                                      {"SIVO_TAGGER_PORT", std::to_string(tagger.port())},
                                      {"SIVO_TAGGER_WAIT_MS", "20000"}}),
                   work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  const std::string key = read_local_key(data);
  const int64_t cid = new_conversation(port, key);
  ASSERT_GT(cid, 0) << node.output();
  auto opened = open_owner_socket(port, key);
  ASSERT_EQ(opened.status, 101) << opened.error;

  ASSERT_TRUE(opened.client->send_json(json{{"text", kMessage}, {"client_message_id", "m-1"}, {"cid", cid}}));
  const auto first_token = opened.client->read_until_type("token", 10s);
  ASSERT_TRUE(first_token.found) << "no token while the tagger is silent\n" << node.output();
  // The tagger was asked for this message, and it is let go only now.
  EXPECT_TRUE(wait_until([&] { return tagger.asked() >= 1; }, 10s)) << node.output();
  tagger.release();
  const auto rest = opened.client->read_until_type("done", 30s);
  ASSERT_TRUE(rest.found) << node.output();
  std::vector<json> events = first_token.events;
  events.insert(events.end(), rest.events.begin(), rest.events.end());
  EXPECT_EQ(shown_text(events), "Answered.") << node.output();
  EXPECT_EQ(lane.answers().size(), 1u) << node.output();
}

// The local tagger as a stand-in that answers every /classify at once with the tags it is given,
// and counts the questions.
class CountingTagger {
 public:
  explicit CountingTagger(json tags) : tags_(std::move(tags)) {}
  uint16_t port() const { return server_.port(); }
  int asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  void answer(const testing::StubRequest& request, testing::StubConnection& c) {
    if (request.target != "/classify") {
      c.send_response(404, "text/plain", "");
      return;
    }
    {
      std::lock_guard lock(mutex_);
      ++asked_;
    }
    c.send_response(200, "application/json", tags_.dump());
  }
  const json tags_;
  std::mutex mutex_;
  int asked_ = 0;
  testing::StubHttpServer server_{
      [this](const testing::StubRequest& request, testing::StubConnection& c) { answer(request, c); }};
};

// A streamed turn asks the local tagger once: the turn-read gate's answer is the one the picture
// hand-off reads too, so a tagged message costs the tagger one question, not one per step.
TEST(ChatFirstToken, AStreamTurnAsksTheLocalTaggerOnce) {
  TempDir work;
  const fs::path data = work.path() / "data";
  RecordingAnswerLane lane;
  CountingTagger tagger(json{{"gating", {{"time", 0.9}}}, {"advisory_class_a", json::object()}});
  const uint16_t port = free_port();
  NodeProcess node(
      headless_node_env(data, port, lane.port(),
                        {{"SIVO_PRETHINK_TAGGER", "1"}, {"SIVO_TAGGER_PORT", std::to_string(tagger.port())}}),
      work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  const std::string key = read_local_key(data);
  const int64_t cid = new_conversation(port, key);
  ASSERT_GT(cid, 0) << node.output();
  const auto streamed =
      post_json_with_local_key(port, key, "/api/chat/stream",
                               json{{"conversation_id", cid},
                                    {"model", "standin.gguf"},
                                    {"messages", {{{"role", "user"}, {"content", kMessage}}}}}
                                   .dump(),
                               60s);
  ASSERT_TRUE(streamed && streamed->status == 200) << node.output();
  EXPECT_NE(streamed->body.find("Answered."), std::string::npos) << streamed->body;
  EXPECT_NE(node.output().find("[Signals] sse turn read: the tagger fired gating=[\"time\"]"),
            std::string::npos)
      << node.output();
  EXPECT_EQ(tagger.asked(), 1) << node.output();
}

// The socket turn's finished answer is held to what the conversation and the request ask of it:
// the ending a standing directive of the conversation names is added, and a word the request
// forbids that the model wrote anyway is masked, in what the person is shown and what is saved.
TEST(ChatSocketFinish, TheConversationsStandingEndingAndTheRequestsForbiddenWordHoldOnTheAnswer) {
  struct Case {
    const char* what;
    std::string message;
    std::optional<std::string> directives;  // the conversation's standing directives
    std::string shown;
  };
  const Case cases[] = {
      {"a standing ending", kMessage, R"(["Always end with the word Cheers"])", "Hello there. Cheers"},
      // A turn with a forbidden word is a strict one: the lane answers it unstreamed, with "ok".
      {"a forbidden word", "Say hello to me, but never use ok in your answer.", std::nullopt,
       "the restricted phrase"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir work;
    const fs::path data = work.path() / "data";
    HeldPrethinkLane lane;
    lane.release();  // the reads answer at once
    const uint16_t port = free_port();
    start_with_two_slot_lane(data, port, lane.port(), {}, work);
    NodeProcess node(headless_node_env(data, port, lane.port()), work.path());
    ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
    const std::string key = read_local_key(data);
    const int64_t cid = new_conversation(port, key);
    ASSERT_GT(cid, 0) << node.output();
    if (c.directives) {
      ASSERT_TRUE(write_node_setting(data / "sivora.db", 1, "standing_directives:" + std::to_string(cid),
                                     *c.directives));
    }
    auto opened = open_owner_socket(port, key);
    ASSERT_EQ(opened.status, 101) << opened.error << " " << opened.body;
    ASSERT_TRUE(opened.client->send_json(json{{"text", c.message}, {"client_message_id", "m-1"}, {"cid", cid}}));
    const auto turn = opened.client->read_until_type("done", 30s);
    ASSERT_TRUE(turn.found) << node.output();
    EXPECT_EQ(shown_text(turn.events), c.shown) << json(turn.events).dump() << node.output();
    const auto saved = [&] {
      const auto rows = owner_get(port, "/api/conversations/" + std::to_string(cid) + "/messages");
      const json list = rows ? json::parse(rows->body, nullptr, false) : json();
      return list.is_array() && !list.empty() ? list.back().value("content", "") : std::string();
    };
    EXPECT_TRUE(wait_until([&] { return saved() == c.shown; }, 10s)) << saved() << node.output();
  }
}

// A socket turn whose request sets a countable limit has its local answer counted: the streamed
// draft breaks it, the engine is asked once more with the breach named, and the rewrite that keeps
// it takes the draft's place on the page and in the saved reply.
TEST(ChatSocketFinish, AStreamedAnswerThatBreaksItsCountableLimitIsAskedOnceMoreAndReplaced) {
  TempDir work;
  const fs::path data = work.path() / "data";
  HeldPrethinkLane lane(8192, R"({"work_kind":"conversation","counted":[{"unit":"words","bound":"at_most","count":1}]})");
  lane.release();  // the reads answer at once
  const uint16_t port = free_port();
  start_with_two_slot_lane(data, port, lane.port(), {}, work);
  NodeProcess node(headless_node_env(data, port, lane.port()), work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  const std::string key = read_local_key(data);
  const int64_t cid = new_conversation(port, key);
  ASSERT_GT(cid, 0) << node.output();
  auto opened = open_owner_socket(port, key);
  ASSERT_EQ(opened.status, 101) << opened.error << " " << opened.body;
  ASSERT_TRUE(opened.client->send_json(
      json{{"text", "In one word, greet me."}, {"client_message_id", "m-1"}, {"cid", cid}}));
  const auto turn = opened.client->read_until_type("done", 30s);
  ASSERT_TRUE(turn.found) << node.output();
  // The lane's rewrite is "ok": one word.
  EXPECT_EQ(shown_text(turn.events), "ok") << json(turn.events).dump() << node.output();
  EXPECT_NE(node.output().find("[Chat] the draft breaks a countable constraint (your draft has 2 words; allowed: "
                               "at most 1) - retrying once with it named"),
            std::string::npos)
      << node.output();
  EXPECT_NE(node.output().find("[Chat] the retry meets the constraint"), std::string::npos) << node.output();
  const auto saved = [&] {
    const auto rows = owner_get(port, "/api/conversations/" + std::to_string(cid) + "/messages");
    const json list = rows ? json::parse(rows->body, nullptr, false) : json();
    return list.is_array() && !list.empty() ? list.back().value("content", "") : std::string();
  };
  EXPECT_TRUE(wait_until([&] { return saved() == "ok"; }, 10s)) << saved() << node.output();
}

}  // namespace
}  // namespace sivo::e2e
