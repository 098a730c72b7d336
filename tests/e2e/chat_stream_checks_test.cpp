// What a chat stream turn checks in a local answer before the person is left with it, through the
// built binary with a stand-in chat lane (the real engine cannot be made to break a limit on
// demand). A message the memory store reaches is read first (unless the node measured that read as
// not earning its place); when that read finds a countable
// limit ("at most five words") the answer is held back while it streams, counted once it is in,
// asked again once when it breaks the limit, and shown in one piece. A tool call the model wrote
// but nothing executed never reaches the client: the text before it streams, the call does not,
// and the saved reply ends without it. The end marker is the stream's last event in every case.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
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

constexpr std::string_view kRetryOpening = "Your draft broke a constraint of the request: ";

// The chat lane: the pre-think read answered with `record`, the turn's answer streamed in
// `pieces`, the countable retry answered with `retry`, anything else with "ok".
class CheckingLane {
 public:
  CheckingLane(std::string record, std::vector<std::string> pieces, std::string retry)
      : record_(std::move(record)), pieces_(std::move(pieces)), retry_(std::move(retry)) {}
  uint16_t port() const { return server_.port(); }
  int reads() {
    std::lock_guard lock(mutex_);
    return reads_;
  }
  // The last message of each retry the lane was asked.
  std::vector<std::string> retries() {
    std::lock_guard lock(mutex_);
    return retries_;
  }

 private:
  static bool is_prethink_read(const std::string& text, const json& body) {
    const json::json_pointer name("/response_format/json_schema/name");
    return text.find("The assistant asked no question before this.") != std::string::npos ||
           (body.contains(name) && body.at(name) == "critical_read");
  }
  static std::string completion(const std::string& content) {
    return json{{"choices", {{{"message", {{"role", "assistant"}, {"content", content}}}}}}}.dump();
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
    if (is_prethink_read(request.body, body)) {
      {
        std::lock_guard lock(mutex_);
        ++reads_;
      }
      c.send_response(200, "application/json", completion(record_));
      return;
    }
    if (body.is_object() && body.value("stream", false)) {
      c.send_head(200, "text/event-stream");
      for (const std::string& piece : pieces_)
        c.send("data: " + json{{"choices", {{{"delta", {{"content", piece}}}}}}}.dump() + "\n\n");
      c.send("data: " + json{{"choices", {{{"delta", json::object()}, {"finish_reason", "stop"}}}}}.dump() +
             "\n\n");
      c.send("data: [DONE]\n\n");
      return;
    }
    const json messages = body.is_object() ? body.value("messages", json::array()) : json::array();
    const std::string last =
        !messages.empty() && messages.back().value("content", json()).is_string() ? messages.back()["content"] : "";
    if (last.starts_with(kRetryOpening)) {
      {
        std::lock_guard lock(mutex_);
        retries_.push_back(last);
      }
      c.send_response(200, "application/json", completion(retry_));
      return;
    }
    c.send_response(200, "application/json", completion("ok"));
  }

  std::string record_;
  std::vector<std::string> pieces_;
  std::string retry_;
  std::mutex mutex_;
  int reads_ = 0;
  std::vector<std::string> retries_;
  testing::StubHttpServer server_{
      [this](const testing::StubRequest& request, testing::StubConnection& c) { answer(request, c); }};
};

// The JSON objects of the stream's "data: " lines ("[DONE]" left out).
std::vector<json> events_of(const std::string& body) {
  std::vector<json> out;
  for (size_t pos = body.find("data: "); pos != std::string::npos; pos = body.find("data: ", pos)) {
    const size_t end = body.find("\n\n", pos);
    const json event = json::parse(body.substr(pos + 6, end == std::string::npos ? end : end - pos - 6), nullptr,
                                   false);
    if (event.is_object()) out.push_back(event);
    pos = end == std::string::npos ? body.size() : end;
  }
  return out;
}

std::vector<std::string> tokens_of(const std::vector<json>& events) {
  std::vector<std::string> out;
  for (const json& e : events)
    if (e.value("type", "") == "token") out.push_back(e.value("content", ""));
  return out;
}

// The data of every event of the stream, in order, "[DONE]" included.
std::vector<std::string> event_data_of(const std::string& body) {
  std::vector<std::string> out;
  for (size_t pos = body.find("data: "); pos != std::string::npos; pos = body.find("data: ", pos)) {
    const size_t end = body.find("\n\n", pos);
    out.push_back(body.substr(pos + 6, end == std::string::npos ? std::string::npos : end - pos - 6));
    pos = end == std::string::npos ? body.size() : end;
  }
  return out;
}

size_t count_type(const std::vector<json>& events, const std::string& type) {
  size_t n = 0;
  for (const json& e : events) n += e.value("type", "") == type ? 1 : 0;
  return n;
}

// A helper-trial ledger whose one entry measured the router's turn read as not earning its place.
std::string measured_read_loss() {
  const json arm = {{"runs", 5}, {"whole_task_successes", 3}, {"total_ms", 1000}};
  const json entry = {{"helper", "router"},
                      {"work_class", "chat_turn_read"},
                      {"verdict", "does_not_earn_its_place"},
                      {"reason", "whole-task success 3 against 3 of 5"},
                      {"trial",
                       {{"helper", "router"},
                        {"work_class", "chat_turn_read"},
                        {"held_out_set_id", "set-a"},
                        {"with_helper", arm},
                        {"without_helper", arm},
                        {"recorded_at", 1700000000}}},
                      {"recorded_at", 1700000000}};
  return json{{"schema_version", 1}, {"entries", json::array({entry})}}.dump();
}

TEST(ChatStreamChecks, ALocalAnswerIsHeldForItsCountableLimitAndAnUnexecutedToolCallNeverShows) {
  const std::string limit_record =
      R"({"work_kind":"conversation","counted":[{"unit":"words","bound":"at_most","count":5}]})";
  struct Case {
    const char* what;
    std::string message;
    bool fact;                         // the person's fact is in the memory store
    std::string record;                // what the pre-think read answers
    std::vector<std::string> pieces;   // the streamed draft
    std::string retry;                 // the retry's answer
    bool read;                         // the turn is read first
    std::vector<std::string> tokens;   // the token events the client gets
    size_t retries;
    std::string saved;                 // the reply the conversation keeps
    std::vector<std::string> lines;    // in the node's log
    bool read_bypassed = false;        // the node measured the read as not earning its place
  };
  const std::vector<Case> cases = {
      {"a draft that breaks the limit is asked again and shown once",
       "In at most five words, what is Marisol?", true, limit_record,
       {"Marisol is my", " sailboat that sails the wide blue sea."}, "Marisol is my sailboat.", true,
       {"Marisol is my sailboat."}, 1, "Marisol is my sailboat.",
       {"[Signals] sse turn read: the store holds something this message reaches",
        "[Chat] this turn set a countable limit - the phone's answer is held until it has been counted",
        "[Chat] the draft breaks a countable constraint (your draft has 10 words; allowed: at most 5) - retrying "
        "once with it named",
        "[Chat] the retry meets the constraint"}},
      {"a draft that keeps the limit is shown once as it came", "In at most five words, what is Marisol?", true,
       limit_record, {"Marisol is", " my sailboat."}, "unused", true, {"Marisol is my sailboat."}, 0,
       "Marisol is my sailboat.",
       {"[Chat] this turn set a countable limit - the phone's answer is held until it has been counted"}},
      {"a tool call nothing executed streams only the text before it", "Tell me about harbours.", false,
       limit_record,
       {"Sure ", "<tool_call>{\"name\":\"web_search\",\"arguments\":{}}</tool_call>"}, "unused", false,
       {"Sure "}, 0, "Sure",
       {"[Signals] sse turn not read: nothing of theirs is within reach",
        "[chat] removed a tool call from the answer (nothing executed it)"}},
      {"a read measured as not earning its place is passed over", "In at most five words, what is Marisol?", true,
       limit_record, {"Marisol is my", " sailboat that sails the wide blue sea."}, "unused", false,
       {"Marisol is my", " sailboat that sails the wide blue sea."}, 0,
       "Marisol is my sailboat that sails the wide blue sea.",
       {"[Signals] sse turn not read: the router helper is bypassed here: measured set-a: whole-task success 3 "
        "against 3 of 5"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir work;
    CheckingLane lane(c.record, c.pieces, c.retry);
    const fs::path data = work.path() / "data";
    const uint16_t port = free_port();
    {
      NodeProcess first(headless_node_env(data, port, lane.port()), work.path());
      ASSERT_TRUE(first.wait_for_line("[Sivo Server] Headless node running", 30s)) << first.output();
    }
    // The lane lends its last slot to decision reads and its model is the active one: the
    // pre-think read goes there.
    ASSERT_TRUE(write_node_setting(data / "sivora.db", 1, "chat_slots", "2"));
    ASSERT_TRUE(write_node_setting(data / "sivora.db", 1, "active_model", "standin.gguf"));
    if (c.read_bypassed) {
      ASSERT_TRUE(write_node_setting(data / "sivora.db", 1, "helper_trial_ledger_v1", measured_read_loss()));
    }
    NodeProcess node(headless_node_env(data, port, lane.port()), work.path());
    ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
    const std::string key = read_local_key(data);
    if (c.fact) {
      auto saved = post_json_with_local_key(port, key, "/api/memory",
                                            json{{"value", "My sailboat is called Marisol"}, {"type", "facts"}}.dump());
      ASSERT_TRUE(saved && saved->status == 200) << node.output();
    }
    auto created = post_json_with_local_key(port, key, "/api/conversations", json{{"title", "t"}}.dump());
    ASSERT_TRUE(created && created->status == 200) << node.output();
    const int64_t cid = json::parse(created->body)["id"].get<int64_t>();

    const auto streamed = post_json_with_local_key(port, key, "/api/chat/stream",
                                                   json{{"conversation_id", cid},
                                                        {"model", "standin.gguf"},
                                                        {"messages", {{{"role", "user"}, {"content", c.message}}}}}
                                                       .dump(),
                                                   90s);
    ASSERT_TRUE(streamed && streamed->status == 200) << node.output();
    const std::vector<json> events = events_of(streamed->body);
    EXPECT_EQ(tokens_of(events), c.tokens) << streamed->body << node.output();
    EXPECT_EQ(count_type(events, "replace"), 0u) << streamed->body;
    EXPECT_EQ(count_type(events, "usage"), 1u) << streamed->body;
    // The end marker is the stream's last event, once: a client that stops reading there has the
    // whole answer and its figures.
    const std::vector<std::string> sent = event_data_of(streamed->body);
    ASSERT_FALSE(sent.empty()) << streamed->body;
    EXPECT_EQ(sent.back(), "[DONE]") << streamed->body;
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "[DONE]"), 1) << streamed->body;
    EXPECT_EQ(lane.reads() > 0, c.read) << node.output();
    const std::vector<std::string> retries = lane.retries();
    ASSERT_EQ(retries.size(), c.retries) << node.output();
    if (!retries.empty()) {
      EXPECT_TRUE(retries[0].starts_with(std::string(kRetryOpening) +
                                         "your draft has 10 words; allowed: at most 5. Write it again"))
          << retries[0];
      EXPECT_NE(retries[0].find("The request again: " + c.message), std::string::npos) << retries[0];
    }
    for (const std::string& line : c.lines) EXPECT_NE(node.output().find(line), std::string::npos) << line;

    const std::string sql = "SELECT content FROM messages WHERE conversation_id = " + std::to_string(cid) +
                            " AND role = 'assistant'";
    std::vector<std::string> replies;
    ASSERT_TRUE(wait_until(
        [&] {
          replies = read_node_column(data / "sivora.db", sql);
          return !replies.empty();
        },
        10s))
        << node.output();
    EXPECT_EQ(replies, std::vector<std::string>{c.saved});
  }
}

}  // namespace
}  // namespace sivo::e2e
