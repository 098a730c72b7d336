// The OpenAI-compatible endpoint over real sockets: the completion object, the access gate and its
// 401 body, slash commands, the 502 error objects, coding tasks answered directly and shaped, and
// streamed answers relayed from stand-in engines (Ollama-style lines and the lane's events).
#include "api/chat/completions_route.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "api/chat/engine_stream_relay.h"
#include "api/chat/testing/chat_route_fixtures.h"
#include "chat/local/chat_completion.h"
#include "core/json.h"
#include "core/log.h"
#include "core/testing/closed_port.h"
#include "core/testing/stub_http_server.h"
#include "db/settings_store.h"
#include "lanes/lane_runtime_state.h"
#include "server/auth/token_checks.h"
#include "server/testing/server_fixtures.h"

namespace sivo::api::chat {
namespace {

using nlohmann::json;
using sivo::testing::RefusingLoopbackPort;
using sivo::testing::StubConnection;
using sivo::testing::StubHttpServer;
using sivo::testing::StubRequest;
using testing::ChatTurnServer;

const json kUsage = {{"completion_tokens", 0}, {"prompt_tokens", 0}, {"total_tokens", 0}};

json chat_body(std::initializer_list<std::pair<std::string, std::string>> messages) {
  json list = json::array();
  for (const auto& [role, content] : messages) list.push_back(json{{"content", content}, {"role", role}});
  return json{{"messages", list}};
}

// The data of every event of a server-sent event body, in order.
std::vector<std::string> event_data(const std::string& body) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < body.size()) {
    const size_t end = body.find("\n\n", pos);
    if (end == std::string::npos) break;
    std::string_view event(body.data() + pos, end - pos);
    if (event.starts_with("data: ")) out.emplace_back(event.substr(6));
    pos = end + 2;
  }
  return out;
}

TEST(CompletionsRoute, AnswersACompletionObject) {
  ChatTurnServer t;
  t.stand_ins.answer_with(ChatReply{"Hello there", "tiny"});
  json body = chat_body({{"system", "be brief"}, {"user", "hi"}});
  body["model"] = " spaced ";
  body["stream"] = "true";  // only the JSON value true streams
  body["temperature"] = 0.3;
  const json answer = t.post_json("/v1/chat/completions", body);
  EXPECT_EQ(answer["object"], "chat.completion");
  EXPECT_EQ(answer["model"], "tiny");
  EXPECT_EQ(answer["usage"], kUsage);
  EXPECT_EQ(answer["choices"],
            json::array({{{"finish_reason", "stop"},
                          {"index", 0},
                          {"message", {{"content", "Hello there"}, {"role", "assistant"}}}}}));
  const std::string id = answer["id"];
  ASSERT_TRUE(id.starts_with("chatcmpl-"));
  EXPECT_EQ(std::stoll(id.substr(9)) / 1000, answer["created"].get<int64_t>());

  ASSERT_EQ(t.stand_ins.log->completions.size(), 1u);
  // The turn asks for the chat lane at once: a lane that is down is started, not left to the
  // watchdog.
  EXPECT_EQ(t.stand_ins.log->lane_reasons, std::vector<std::string>{"chat_turn_needs_the_lane"});
  const CompletionRequest& sent = t.stand_ins.log->completions[0];
  EXPECT_EQ(sent.model, " spaced ");  // handed on untrimmed
  EXPECT_EQ(sent.messages, body["messages"]);
  EXPECT_EQ(sent.body, body);
}

// Arithmetic the message asks is worked out on the device and goes to the model with the
// message; a message without arithmetic goes as it came.
TEST(CompletionsRoute, ArithmeticTheMessageAsksIsWorkedOutForTheModel) {
  ChatTurnServer t;
  t.stand_ins.answer_with(ChatReply{"391", "tiny"});
  (void)t.post_json("/v1/chat/completions", chat_body({{"user", "What is 17 times 23?"}}));
  (void)t.post_json("/v1/chat/completions", chat_body({{"user", "How many moons does Mars have?"}}));
  ASSERT_EQ(t.stand_ins.log->completions.size(), 2u);
  const std::string asked = t.stand_ins.log->completions[0].messages.back()["content"];
  EXPECT_TRUE(asked.starts_with("What is 17 times 23?")) << asked;
  EXPECT_NE(asked.find("17 times 23 = 391"), std::string::npos) << asked;
  EXPECT_EQ(t.stand_ins.log->completions[1].messages.back()["content"], "How many moons does Mars have?");
}

TEST(CompletionsRoute, SameMillisecondGivesTheSameId) {
  EXPECT_EQ(completion_id(1700000000123), "chatcmpl-1700000000123");
  const json object = completion_object("chatcmpl-1", 5, "m", "text");
  EXPECT_EQ(
      dump_json(object),
      R"({"choices":[{"finish_reason":"stop","index":0,"message":{"content":"text","role":"assistant"}}],)"
      R"("created":5,"id":"chatcmpl-1","model":"m","object":"chat.completion",)"
      R"("usage":{"completion_tokens":0,"prompt_tokens":0,"total_tokens":0}})");
}

TEST(CompletionsRoute, ReportsTheEnginesCountsAndACutAnswer) {
  struct Case {
    const char* name;
    lanes::EngineUsage usage;
    json want_usage;
    const char* want_finish;
  };
  const Case cases[] = {
      {"uncounted", {}, kUsage, "stop"},
      {"finished",
       {.prompt_tokens = 12, .completion_tokens = 4, .counted = true},
       json{{"completion_tokens", 4}, {"prompt_tokens", 12}, {"total_tokens", 16}},
       "stop"},
      {"cut by the allowance",
       {.prompt_tokens = 5, .completion_tokens = 3, .cut_by_limit = true, .counted = true},
       json{{"completion_tokens", 3}, {"prompt_tokens", 5}, {"total_tokens", 8}},
       "length"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChatTurnServer t;
    t.stand_ins.answer_with(ChatReply{"answer", "tiny", c.usage});
    const json answer = t.post_json("/v1/chat/completions", chat_body({{"user", "hi"}}));
    EXPECT_EQ(answer["usage"], c.want_usage);
    EXPECT_EQ(answer["choices"][0]["finish_reason"], c.want_finish);
  }
}

TEST(CompletionsRoute, FailedCompletionAnswersAServerError) {
  ChatTurnServer t;
  t.stand_ins.answer_with(fail("all llm backends unavailable"));
  const json answer = t.post_json("/v1/chat/completions", chat_body({{"user", "hi"}}), 502);
  EXPECT_EQ(answer, (json{{"error",
                           {{"message", "Model inference failed: all llm backends unavailable"},
                            {"type", "server_error"}}}}));
}

TEST(CompletionsRoute, SlashCommandsAnswerWithoutAModel) {
  struct Case {
    json body;
    bool command;
    std::string model;
  };
  const Case cases[] = {
      {chat_body({{"user", "/notes"}}), true, "active-model"},
      {[] {
         json b = chat_body({{"user", "/notes"}});
         b["model"] = "m3";
         return b;
       }(),
       true, "m3"},
      {chat_body({{"user", "/notes"}, {"assistant", "x"}, {"user", "and now?"}}), false, "tiny"},
      // The newest user message holds parts, not text: an older message's command is not run.
      {[] {
         json b = chat_body({{"user", "/notes"}});
         b["messages"].push_back(json{{"role", "user"}, {"content", json::array({{{"type", "text"}, {"text", "hi"}}})}});
         return b;
       }(),
       false, "tiny"},
  };
  for (const Case& c : cases) {
    ChatTurnServer t;
    t.stand_ins.with_slash_commands();
    t.stand_ins.answer_with(ChatReply{"model reply", "tiny"});
    const json answer = t.post_json("/v1/chat/completions", c.body);
    EXPECT_EQ(answer["choices"][0]["message"]["content"], c.command ? "command reply" : "model reply");
    EXPECT_EQ(answer["choices"][0]["finish_reason"], "stop");
    EXPECT_EQ(answer["model"], c.model);
    EXPECT_EQ(answer["usage"], kUsage);
  }
}

TEST(CompletionsRoute, RefusesCallersWithoutTheLocalKeyOrAToken) {
  ChatTurnServer t;
  t.stand_ins.answer_with(ChatReply{"ok", "m"});
  for (bool forwarded : {false, true}) {
    http::Request request = testing::bare_request("/v1/chat/completions", chat_body({{"user", "hi"}}).dump());
    if (forwarded) {
      request.headers.add("x-sivo-local-key", std::string(server::testing::kOwnerTestKey));
      request.headers.add("x-forwarded-for", "10.0.0.9");
    }
    http::Response r =
        sivo::testing::run_awaitable(post_chat_completions(request, *t.state, t.stand_ins.services));
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(parse_json(r.body).value(), server::auth::auth_required_body());
  }
  EXPECT_TRUE(t.stand_ins.log->completions.empty());
  // Through the server a request without a credential is refused the same way.
  http::Headers none;
  none.add("authorization", "Bearer not-a-token");
  auto r = t.post("/v1/chat/completions", chat_body({{"user", "hi"}}).dump(), std::move(none));
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(parse_json(r.body).value(), server::auth::auth_required_body());
}

const std::string kCodingTask =
    "### Instructions: You are an expert Python programmer. Generate a correct Python program that passes "
    "all "
    "tests.\n### Question: print one.\n### Answer:\n";

TEST(CompletionsRoute, CodingTasksAreAnsweredDirectlyAndShaped) {
  ChatTurnServer t;
  t.stand_ins.answer_with(ChatReply{"general", "tiny"});
  std::vector<LocalLlamaCall> calls;
  std::mutex calls_mutex;
  t.stand_ins.services->answer_with_local_llama =
      [&](server::AppState&, const LocalLlamaCall& call) -> boost::asio::awaitable<Result<std::string>> {
    std::lock_guard lock(calls_mutex);
    calls.push_back(call);
    co_return "<think>plan</think>```py\nx = 1\nprint(x)\n```";
  };
  t.stand_ins.services->python_compile_error = [](std::string_view) { return std::optional<std::string>(); };
  json body = chat_body({{"user", kCodingTask}});
  body["model"] = "ollama/coder";
  body["max_tokens"] = 300;
  const json answer = t.post_json("/v1/chat/completions", body);
  EXPECT_EQ(answer["choices"][0]["message"]["content"], "```python\nx = 1\nprint(x)\n```");
  EXPECT_EQ(answer["model"], "coder");
  ASSERT_EQ(calls.size(), 1u);
  const std::string sent = calls[0].body["messages"][0]["content"];
  EXPECT_TRUE(sent.starts_with(kCodingTask +
                               "\n\n<system-reminder>\nYou are answering an automated Python coding "
                               "task."))
      << sent;
  EXPECT_EQ(calls[0].body["max_tokens"], 300);
  EXPECT_TRUE(t.stand_ins.log->completions.empty());

  // A model of another provider falls back to the general completion, whose answer is shaped too.
  body["model"] = "openai/gpt";
  log::Capture capture;
  const json fallback = t.post_json("/v1/chat/completions", body);
  EXPECT_TRUE(
      capture.contains("[V1CodingBenchmark] direct local generation failed: coding task adapter only handles "
                       "local model endpoints"));
  EXPECT_EQ(fallback["choices"][0]["message"]["content"], "```python\ngeneral\n```");
  EXPECT_EQ(fallback["model"], "tiny");
  ASSERT_EQ(t.stand_ins.log->completions.size(), 1u);
  EXPECT_EQ(t.stand_ins.log->completions[0].messages[0]["content"], sent);
}

// An engine stand-in that writes the given lines, each in a write of its own, then closes.
struct StubEngine {
  explicit StubEngine(std::vector<std::string> lines, int status = 200,
                      std::string type = "application/x-ndjson")
      : server([lines = std::move(lines), status, type](const StubRequest&, StubConnection& c) {
          if (status != 200) {
            c.send_response(status, "text/plain", "no");
            return;
          }
          c.send_head(200, type);
          for (const std::string& line : lines) c.send(line);
        }) {}
  StubHttpServer server;
};

struct StreamCase {
  ChatTurnServer t;
  http::LoopbackResponse stream(const json& body) {
    json b = body;
    b["stream"] = true;
    return t.post("/v1/chat/completions", b.dump());
  }
};

TEST(CompletionsRouteStream, RelaysOllamaLinesAsChunks) {
  StubEngine refusing({}, 500);
  StubEngine engine({R"({"message":{"content":"Hel"},"done":false})"
                     "\n",
                     "not json\n\n",
                     R"({"message":{"content":"lo. "},"done":false})"
                     "\n",
                     R"({"message":{"content":"Bye."},"done":false})"
                     "\n",
                     R"({"message":{"content":""},"done":true})"
                     "\n"});
  StreamCase s;
  const RefusingLoopbackPort closed;
  s.t.stand_ins.services->ollama_ports = {closed.port(), refusing.server.port(),
                                          engine.server.port()};
  s.t.state->lanes->ports.main = 0;
  const http::LoopbackResponse r = s.stream(chat_body({{"user", "hi"}}));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers.get("content-type").value_or(""), "text/event-stream");
  EXPECT_EQ(r.headers.get("cache-control").value_or(""), "no-cache");
  const std::vector<std::string> events = event_data(r.body);
  // Each sentence goes out once it is whole (the node's own texts are taken out sentence by
  // sentence), the last one at the end.
  ASSERT_EQ(events.size(), 4u) << r.body;
  const json first = json::parse(events[0]);
  EXPECT_EQ(first["choices"], json::parse(R"([{"delta":{"content":"Hello."},"finish_reason":null,"index":0}])"));
  EXPECT_EQ(first["object"], "chat.completion.chunk");
  EXPECT_EQ(first["model"], "qwen3.5:0.8b");
  EXPECT_TRUE(first["id"].get<std::string>().starts_with("chatcmpl-"));
  EXPECT_EQ(json::parse(events[1])["choices"][0]["delta"]["content"], " Bye.");
  EXPECT_EQ(json::parse(events[2])["choices"],
            json::parse(R"([{"delta":{},"finish_reason":"stop","index":0}])"));
  EXPECT_EQ(events[3], "[DONE]");
  EXPECT_EQ(s.t.stand_ins.log->lane_reasons, std::vector<std::string>{"chat_turn_needs_the_lane"});

  const std::vector<StubRequest> seen = engine.server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/api/chat");
  // Without a system message of the client's the persona goes first, as on the non-streamed road.
  const json persona = {{"role", "system"}, {"content", std::string(sivo::chat::completion_persona())}};
  EXPECT_EQ(json::parse(seen[0].body),
            (json{{"messages", json::array({persona, json{{"content", "hi"}, {"role", "user"}}})},
                  {"model", "qwen3.5:0.8b"},
                  {"stream", true}}));
}

TEST(CompletionsRouteStream, ALongStretchWithoutASentencesEndStillStreams) {
  // Forty words and no sentence's end: held whole, nothing would reach the client before the end.
  std::vector<std::string> lines;
  for (int i = 0; i < 40; ++i)
    lines.push_back(json{{"message", {{"content", "word" + std::to_string(i) + " "}}}, {"done", false}}.dump() + "\n");
  lines.push_back(R"({"message":{"content":""},"done":true})" "\n");
  StubEngine engine(lines);
  StreamCase s;
  s.t.stand_ins.services->ollama_ports = {engine.server.port()};
  s.t.state->lanes->ports.main = 0;
  const http::LoopbackResponse r = s.stream(chat_body({{"user", "count"}}));
  ASSERT_EQ(r.status, 200) << r.body;
  const std::vector<std::string> events = event_data(r.body);
  std::string joined;
  size_t pieces = 0;
  for (const std::string& e : events) {
    if (e == "[DONE]") continue;
    const json chunk = json::parse(e);
    const json& delta = chunk["choices"][0]["delta"];
    if (!delta.contains("content")) continue;
    ++pieces;
    joined += delta["content"].get<std::string>();
  }
  EXPECT_GE(pieces, 2u) << r.body;
  std::string expected;
  for (int i = 0; i < 40; ++i) expected += (i ? " word" : "word") + std::to_string(i);
  EXPECT_EQ(joined, expected) << r.body;
}

TEST(CompletionsRouteStream, AClientsOwnSystemMessageGoesWithoutThePersona) {
  StubEngine engine({R"({"message":{"content":"ok"},"done":true})"
                     "\n"});
  StreamCase s;
  s.t.stand_ins.services->ollama_ports = {engine.server.port()};
  s.t.state->lanes->ports.main = 0;
  const json body = chat_body({{"system", "Answer in French."}, {"user", "hi"}});
  const http::LoopbackResponse r = s.stream(body);
  ASSERT_EQ(r.status, 200) << r.body;
  const std::vector<StubRequest> seen = engine.server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(json::parse(seen[0].body)["messages"], body["messages"]);
}

TEST(CompletionsRouteStream, EndsWithoutDoneWhenTheEngineStopsEarly) {
  StubEngine engine({R"({"message":{"content":"partial"},"done":false})"
                     "\n"});
  StreamCase s;
  s.t.stand_ins.services->ollama_ports = {engine.server.port()};
  ASSERT_TRUE(db::upsert_setting(*s.t.state->database, nullptr, kOwnerAccountId, "active_model", "chosen"));
  const http::LoopbackResponse r = s.stream(chat_body({{"user", "hi"}}));
  ASSERT_EQ(r.status, 200);
  const std::vector<std::string> events = event_data(r.body);
  ASSERT_EQ(events.size(), 1u) << r.body;
  EXPECT_EQ(json::parse(events[0])["model"], "chosen");
}

TEST(CompletionsRouteStream, RelaysTheLaneEventsWithItsKey) {
  // llama-server answers in OpenAI chunks; a character split across two writes stays whole.
  StubEngine lane(
      {"data: {\"choices\":[{\"delta\":{\"content\":\"caf\xC3", "\xA9\"},\"finish_reason\":null}]}\n\n",
       "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n", "data: [DONE]\n\n"},
      200, "text/event-stream");
  StreamCase s;
  s.t.state->lanes->ports.main = lane.server.port();
  s.t.state->lanes->api_keys.set(lane.server.port(), "lane-key");
  json body = chat_body({{"user", "hi"}});
  body["model"] = "asked";
  body["max_tokens"] = 7;
  const http::LoopbackResponse r = s.stream(body);
  ASSERT_EQ(r.status, 200);
  const std::vector<std::string> events = event_data(r.body);
  ASSERT_EQ(events.size(), 3u) << r.body;
  EXPECT_EQ(json::parse(events[0])["choices"][0]["delta"]["content"], "caf\xC3\xA9");
  EXPECT_EQ(json::parse(events[0])["model"], "asked");
  EXPECT_EQ(json::parse(events[1])["choices"][0]["finish_reason"], "stop");
  EXPECT_EQ(events[2], "[DONE]");
  const std::vector<StubRequest> seen = lane.server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/v1/chat/completions");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer lane-key");
  const json sent = json::parse(seen[0].body);
  EXPECT_EQ(sent["max_tokens"], 7);
  EXPECT_EQ(sent["stream"], true);
  EXPECT_EQ(sent["model"], "asked");
}

TEST(CompletionsRouteStream, NoEngineAnswersAServerError) {
  StreamCase s;
  const RefusingLoopbackPort closed_a, closed_b, closed_main;
  s.t.stand_ins.services->ollama_ports = {closed_a.port(), closed_b.port()};
  s.t.state->lanes->ports.main = closed_main.port();
  const http::LoopbackResponse r = s.stream(chat_body({{"user", "hi"}}));
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(parse_json(r.body).value(),
            (json{{"error", {{"message", "No model backend available"}, {"type", "server_error"}}}}));
}

TEST(CompletionsRouteStream, ClosesWithTheLanesCountsAndTheAskedUsageChunk) {
  // The lane sends its finish reason, then its usage chunk, then [DONE].
  StubEngine lane({"data: {\"choices\":[{\"delta\":{\"content\":\"a b\"},\"finish_reason\":null}]}\n\n",
                   "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"length\"}]}\n\n",
                   "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":9,\"completion_tokens\":2}}\n\n",
                   "data: [DONE]\n\n"},
                  200, "text/event-stream");
  for (const bool asked : {false, true}) {
    SCOPED_TRACE(asked ? "usage asked" : "usage not asked");
    StreamCase s;
    s.t.stand_ins.services->ollama_ports = {};
    s.t.state->lanes->ports.main = lane.server.port();
    json body = chat_body({{"user", "hi"}});
    if (asked) body["stream_options"] = json{{"include_usage", true}};
    const http::LoopbackResponse r = s.stream(body);
    ASSERT_EQ(r.status, 200);
    const std::vector<std::string> events = event_data(r.body);
    ASSERT_EQ(events.size(), asked ? 4u : 3u) << r.body;
    const json first = json::parse(events[0]);
    const json last_chunk = json::parse(events[1]);
    EXPECT_EQ(last_chunk["choices"][0]["finish_reason"], "length");
    EXPECT_EQ(first.contains("usage"), asked);
    if (asked) {
      EXPECT_TRUE(first["usage"].is_null());
      EXPECT_TRUE(last_chunk["usage"].is_null());
      const json usage = json::parse(events[2]);
      EXPECT_EQ(usage["choices"], json::array());
      EXPECT_EQ(usage["usage"], (json{{"completion_tokens", 2}, {"prompt_tokens", 9}, {"total_tokens", 11}}));
      EXPECT_EQ(usage["object"], "chat.completion.chunk");
    }
    EXPECT_EQ(events.back(), "[DONE]");
  }
  // The lane is always asked for its counts.
  const std::vector<StubRequest> seen = lane.server.requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(json::parse(seen[0].body)["stream_options"], (json{{"include_usage", true}}));
}

TEST(EngineLineReader, OllamaCountsAndALaneEndingWithoutDone) {
  EngineLineReader ollama(ChunkIdentity{"chatcmpl-1", 1, "m"}, true);
  const auto closing = ollama.read_line(
      R"({"message":{"content":""},"done":true,"done_reason":"length","prompt_eval_count":4,"eval_count":16})");
  ASSERT_EQ(closing.size(), 3u);
  EXPECT_EQ(json::parse(closing[0])["choices"][0]["finish_reason"], "length");
  EXPECT_EQ(json::parse(closing[1])["usage"]["total_tokens"], 20);
  EXPECT_EQ(closing[2], "[DONE]");
  EXPECT_TRUE(ollama.finish().empty());

  // A lane that stops after its finish reason still closes the stream, once.
  EngineLineReader lane(ChunkIdentity{"chatcmpl-2", 1, "m"});
  EXPECT_TRUE(lane.read_line(R"(data: {"choices":[{"delta":{},"finish_reason":"stop"}]})").empty());
  EXPECT_FALSE(lane.done());
  const auto closed = lane.finish();
  ASSERT_EQ(closed.size(), 2u);
  EXPECT_EQ(json::parse(closed[0])["choices"][0]["finish_reason"], "stop");
  EXPECT_EQ(closed[1], "[DONE]");
  EXPECT_TRUE(lane.finish().empty());
  // A reply that ends before any finish reason gets no closing events.
  EngineLineReader cut(ChunkIdentity{"chatcmpl-3", 1, "m"});
  EXPECT_EQ(cut.read_line(R"(data: {"choices":[{"delta":{"content":"x"},"finish_reason":null}]})").size(),
            1u);
  EXPECT_TRUE(cut.finish().empty());
}

// Each content chunk of a stream is written without its value being made: the text must be the
// very text of the whole chunk written out, whatever the content, the identity and the usage
// setting (the identity holding the frame's own placeholder takes the whole-chunk path).
TEST(EngineLineReader, ContentChunksAreTheWholeChunksText) {
  const std::string mark = "\x01\x02sivo content\x02\x01";
  const std::vector<std::string> contents = {"Hello", " sea", "a \"quoted\" \\ word\n\t",
                                             "caf\xc3\xa9 \xe2\x9c\x93", "\x01\x1f", "bad \xff\xfe utf-8",
                                             mark, "}],\"x\":{"};
  const std::vector<ChunkIdentity> identities = {{"chatcmpl-1", 1700000000, "tiny-llama.gguf"},
                                                 {"chatcmpl-\"2\"", -5, "m\\odel \xc3\xa9"},
                                                 {"chatcmpl-3", 0, mark}};
  for (const ChunkIdentity& identity : identities) {
    for (const bool usage : {false, true}) {
      SCOPED_TRACE(identity.model + (usage ? " with usage" : ""));
      EngineLineReader reader(identity, usage);
      for (const std::string& content : contents) {
        const std::string line = "data: " + dump_json(json{{"choices", {{{"delta", {{"content", content}}}}}}});
        // The content as the engine's line gives it back (invalid UTF-8 is written as U+FFFD).
        const std::string given =
            json::parse(line.substr(6))["choices"][0]["delta"]["content"].get<std::string>();
        json whole = content_chunk(identity, given);
        if (usage) whole["usage"] = nullptr;
        const std::vector<std::string> events = reader.read_line(line);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0], dump_json(whole));
      }
    }
  }
}

// With denials rewritten, the opening of a screened answer waits for its first sentence's end: a
// denial then stops the reading with nothing of it sent, and what is resumed with (the rewrite, or
// without one the denial as it was read) goes out before the closing events; any other opening
// goes out as soon as it is decided, and the rest streams as it comes.
TEST(EngineLineReader, AnOpeningThatDeniesItsContextIsHeldForItsRewrite) {
  const json request = json::array({json{{"role", "user"}, {"content", "Where does my sister live?"}}});
  auto piece = [](const std::string& content) {
    return "data: " + dump_json(json{{"choices", {{{"delta", {{"content", content}}}}}}});
  };
  auto content_of = [](const std::vector<std::string>& events) {
    std::string joined;
    for (const std::string& e : events) {
      const json chunk = json::parse(e, nullptr, false);
      const json::json_pointer at("/choices/0/delta/content");
      if (chunk.is_object() && chunk.contains(at)) joined += chunk.at(at).get<std::string>();
    }
    return joined;
  };
  for (const bool rewritten : {true, false}) {
    SCOPED_TRACE(rewritten ? "rewritten" : "no rewrite");
    EngineLineReader reader(ChunkIdentity{"chatcmpl-1", 1, "m"}, false, &request, true);
    EXPECT_TRUE(reader.read_line(piece("As an AI, I don't have ")).empty());
    EXPECT_TRUE(reader.read_line(piece("access to personal data. I respect ")).empty());
    EXPECT_TRUE(reader.denied());
    EXPECT_TRUE(reader.done());
    EXPECT_EQ(reader.opening(), "As an AI, I don't have access to personal data.");
    EXPECT_TRUE(reader.read_line(piece("privacy.")).empty());
    const std::vector<std::string> resumed =
        reader.resume(rewritten ? std::optional<std::string>("She lives in Lisbon.") : std::nullopt);
    ASSERT_EQ(resumed.size(), 3u);
    EXPECT_EQ(content_of(resumed), rewritten ? "She lives in Lisbon." : "As an AI, I don't have access to personal data.");
    EXPECT_EQ(json::parse(resumed[1])["choices"][0]["finish_reason"], "stop");
    EXPECT_EQ(resumed[2], "[DONE]");
    EXPECT_FALSE(reader.denied());
  }
  EngineLineReader plain(ChunkIdentity{"chatcmpl-2", 1, "m"}, false, &request, true);
  EXPECT_TRUE(plain.read_line(piece("She lives ")).empty());
  EXPECT_EQ(content_of(plain.read_line(piece("in Lisbon. It is "))), "She lives in Lisbon.");
  EXPECT_EQ(content_of(plain.read_line(piece("sunny.\n"))), " It is sunny.");
  EXPECT_FALSE(plain.denied());
  EXPECT_TRUE(plain.resume("unused").empty());
  // Without the rewrite the opening is not held: the check lets the first sentence out as it ends.
  EngineLineReader unheld(ChunkIdentity{"chatcmpl-3", 1, "m"}, false, &request);
  EXPECT_EQ(content_of(unheld.read_line(piece("As an AI, I don't have access to personal data. I "))),
            "As an AI, I don't have access to personal data.");
  EXPECT_FALSE(unheld.denied());
}

TEST(EngineLineReader, ReadsBothEngineForms) {
  EngineLineReader reader(ChunkIdentity{"chatcmpl-1", 1, "m"});
  EXPECT_TRUE(reader.read_line("").empty());
  EXPECT_TRUE(reader.read_line(": keep-alive").empty());
  EXPECT_TRUE(reader.read_line(R"({"message":{"content":5},"done":false})").empty());
  const auto both = reader.read_line(R"(  {"message":{"content":"end"},"done":true}  )");
  ASSERT_EQ(both.size(), 3u);
  EXPECT_EQ(json::parse(both[0])["choices"][0]["delta"]["content"], "end");
  EXPECT_EQ(json::parse(both[1])["choices"][0]["finish_reason"], "stop");
  EXPECT_EQ(both[2], "[DONE]");
  EXPECT_TRUE(reader.done());
  EXPECT_TRUE(reader.read_line(R"({"message":{"content":"after"}})").empty());
}

// The relay's turn on the main lane's engine: an outside client's streamed request makes no slot
// claim, so it waits for the whole port; it is given back when the relay ends however it ends.
struct HeldLane {
  std::atomic<bool> finish{true};  // false: the stream stays open until it is set
  int status = 200;
  StubHttpServer server{[this](const StubRequest&, StubConnection& c) {
    if (status != 200) {
      c.send_response(status, "text/plain", "busy");
      return;
    }
    c.send_head(200, "text/event-stream");
    c.send("data: {\"choices\":[{\"delta\":{\"content\":\"one. \"},\"finish_reason\":null}]}\n\n");
    while (!finish) {
      if (!c.send("data: {\"choices\":[{\"delta\":{\"content\":\" More.\"},\"finish_reason\":null}]}\n\n"))
        return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    c.send("data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n");
    c.send("data: [DONE]\n\n");
  }};
};

TEST(CompletionsRouteStream, WaitsForTheEngineWhileOtherWorkHoldsItAndGivesTheTurnBack) {
  struct Case {
    const char* name;
    lanes::EngineClaim held;
    int status;
    int expected;
  };
  const std::vector<Case> cases = {
      {"a slot held, then an answer", lanes::EngineClaim::of_slot(1), 200, 200},
      {"the whole port held, then a refusal", lanes::EngineClaim::whole_port(), 503, 502},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeldLane lane;
    lane.status = c.status;
    StreamCase s;
    s.t.state->lanes->ports.main = lane.server.port();
    const auto gate = s.t.state->lanes->turn_gates.gate(lane.server.port());
    std::optional<lanes::EngineTurn> other = gate->try_acquire(c.held);
    ASSERT_TRUE(other);
    s.t.start();
    std::optional<http::LoopbackResponse> r;
    std::thread client([&] { r = s.stream(chat_body({{"user", "hi"}})); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(lane.server.request_count(), 0u) << "the relay reached a busy engine";
    EXPECT_EQ(gate->waiting(), 1u);
    other.reset();
    client.join();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.expected) << r->body;
    EXPECT_EQ(lane.server.request_count(), 1u);
    for (int i = 0; i < 100 && gate->holding() != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(gate->holding() + gate->waiting(), 0u) << "the relay kept its turn";
  }
}

TEST(CompletionsRouteStream, HoldsTheTurnWhileItRelaysAndGivesItBackWhenTheClientLeaves) {
  HeldLane lane;
  lane.finish = false;
  StreamCase s;
  s.t.state->lanes->ports.main = lane.server.port();
  const auto gate = s.t.state->lanes->turn_gates.gate(lane.server.port());
  s.t.start();
  // A raw client that reads the first piece of the stream and then hangs up.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(s.t.server->port());
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  json body = chat_body({{"user", "hi"}});
  body["stream"] = true;
  const std::string text = body.dump();
  const std::string request =
      "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nx-sivo-local-key: " +
      std::string(server::testing::kOwnerTestKey) +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(text.size()) + "\r\n\r\n" +
      text;
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  std::string seen;
  char buffer[4096];
  while (seen.find("\"one.\"") == std::string::npos) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    ASSERT_GT(n, 0) << seen;
    seen.append(buffer, static_cast<size_t>(n));
  }
  EXPECT_EQ(gate->holding(), 1u) << "the engine was free while the relay streamed";
  EXPECT_FALSE(gate->try_acquire(lanes::EngineClaim::of_slot(0)));
  ::close(fd);
  // The relay notices the client is gone at its next write: the lane's next pieces bring one.
  for (int i = 0; i < 300 && gate->holding() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(gate->holding(), 0u) << "a relay whose client left kept its turn";
  EXPECT_TRUE(gate->try_acquire(lanes::EngineClaim::whole_port()));
  lane.finish = true;
}

}  // namespace
}  // namespace sivo::api::chat
