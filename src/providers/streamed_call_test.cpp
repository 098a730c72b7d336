// Streamed replies from loopback stand-ins that speak each provider's wire format: text deltas of
// every kind decode the same wherever the stream is cut, the Anthropic streamed call assembles
// its message, and watchdogs, dropped streams and refusals take their retry paths.
#include "providers/streamed_call.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/log.h"
#include "providers/anthropic_stream.h"
#include "providers/reply_readers.h"
#include "providers/testing/provider_fixtures.h"

namespace sivo::providers {
namespace {

using namespace std::chrono_literals;
using namespace testing;

const std::string kText = "Grüße, 世界 🎉 done";

// Each kind's stream carrying kText in three deltas, cut inside multi-byte characters.
struct WireFormat {
  const char* kind;
  std::string content_type;
  std::string body;
};

std::vector<WireFormat> wire_formats() {
  auto openai = [](std::string_view t) {
    return "data: " + json{{"choices", json::array({{{"delta", {{"content", t}}}}})}}.dump() + "\n\n";
  };
  auto anthropic = [](std::string_view t) {
    return "event: content_block_delta\r\ndata: " +
           json{{"type", "content_block_delta"},
                {"index", 0},
                {"delta", {{"type", "text_delta"}, {"text", t}}}}
               .dump() +
           "\r\n\r\n";
  };
  auto google = [](std::string_view t) {
    return "data: " +
           json{{"candidates", json::array({{{"content", {{"parts", json::array({{{"text", t}}})}}}}})}}
               .dump() +
           "\r\n\r\n";
  };
  auto ollama = [](std::string_view t, bool done) {
    return json{{"message", {{"role", "assistant"}, {"content", t}}}, {"done", done}}.dump() + "\n";
  };
  const std::string a = "Grüße, ", b = "世界 🎉", c = " done";
  return {
      {"openai-compat", "text/event-stream",
       ": open\n\n" + openai(a) + openai("") + openai(b) + openai(c) + "data: [DONE]\n\n" +
           openai("after done")},
      {"anthropic", "text/event-stream",
       "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"role\":\"assistant\"}}\n\n" +
           anthropic(a) + "event: ping\ndata: {\"type\":\"ping\"}\n\n" + anthropic(b) + anthropic(c) +
           "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n"},
      {"google", "text/event-stream", google(a) + google(b) + google(c)},
      {"ollama", "application/x-ndjson",
       ollama(a, false) + ollama(b, false) + ollama(c, false) + ollama("", true)},
  };
}

class StreamTest : public ::testing::Test {
 protected:
  ProviderCallContext ctx() { return {http_, runtime_, env_, clock_, {}}; }
  log::Capture capture_;
  ManualClock clock_;
  HttpClient http_{clock_};
  ProviderRuntime runtime_{4};
  MapEnv env_;
  json messages_ = json::array({{{"role", "user"}, {"content", "hi"}}});
};

TEST_F(StreamTest, EveryKindDecodesTheSameWhereverTheStreamIsCut) {
  for (const auto& format : wire_formats()) {
    std::atomic<size_t> cut{0};
    StubHttpServer server([&](const StubRequest&, StubConnection& c) {
      c.send_head(200, format.content_type);
      c.send(std::string_view(format.body).substr(0, cut));
      c.send(std::string_view(format.body).substr(cut));
    });
    ModelProvider p{"acme", "Acme", server.url(), "k", format.kind, true, {}};
    for (size_t at = 0; at <= format.body.size(); at += 3) {
      cut = at;
      auto c = ctx();
      auto response = await_provider_call(c, p, "m", messages_, nullptr, true);
      ASSERT_TRUE(response.has_value()) << format.kind;
      std::string text;
      auto status = read_stream_deltas(*response, format.kind, [&](std::string_view d) { text += d; });
      ASSERT_TRUE(status.has_value()) << format.kind;
      EXPECT_EQ(text, kText) << format.kind << " cut at " << at;
    }
  }
}

// Chunks the fast delta reader must read exactly as a full parse does, or leave to the full parse.
const std::vector<std::string> kTrickyOpenAiChunks = {
    R"({"choices":[{"delta":{"content":"a\"b\\c\/d\n\t"}}]})",
    R"({"choices":[{"delta":{"content":"\u00e9\u4E2D \ud83d\ude00"}}]})",
    R"({"id":"x","created":1712345678,"choices":[{"index":0,"delta":{"role":"assistant","content":"n",)"
    R"("tool_calls":[{"index":0,"function":{"name":"f","arguments":"{\"q\":[1,2]}"}}]},"logprobs":null,)"
    R"("finish_reason":null}],"usage":{"t":1.5e3}})",
    R"({"choices":[{"delta":{"tool_calls":[{"id":"call_1","function":{"arguments":"{}"}}]}}]})",
    R"({"choices":[{"delta":{}}]})",
    R"({"choices":[{"delta":{"content":null}}]})",
    R"({"choices":[{"delta":{"content":5}}]})",
    R"({"choices":[{"delta":{"content":""}}]})",
    R"({"choices":{"0":{"delta":{"content":"keyed"}}}})",
    R"({"choices":[{"delta":{"content":"first"}}],"choices":[{"delta":{"content":"last"}}]})",
    R"({"choices":[{"delta":{"content":"big"}}],"n":1e999})",
    R"({"choices":[{"delta":{"content":"\ud83d"}}]})",
    R"({"choices":[{"delta":{"content":"cut")",
    R"(["not an object"])",
    R"({"choices":[{"delta":{"cont\u0065nt":"escaped key"}}]})",
};

const std::vector<std::string> kTrickyOllamaChunks = {
    R"({"message":{"role":"assistant","content":"\u00fcber"},"done":false})",
    R"({"message":{"content":"x"},"done":"yes"})",
    R"({"message":{"content":"y"},"done":1})",
    R"({"message":{"content":"z"},"done":false,"done":false})",
    R"({"message":{"tool_calls":[{"function":{"name":"f","arguments":{"a":1}}}]},"done":false})",
    R"(not json)",
    R"({"message":{"content":"end"},"done":true})",
    R"({"message":{"content":"after the end"},"done":false})",
};

// The deltas a full parse of every chunk gives, up to Ollama's end marker.
std::vector<std::string> full_parse_deltas(std::string_view kind, const std::vector<std::string>& chunks) {
  std::vector<std::string> out;
  for (const auto& chunk : chunks) {
    json parsed;
    try {
      parsed = json::parse(chunk);
    } catch (const json::exception&) {  // a parse error or a number overflow
      continue;
    }
    if (auto delta = extract_stream_delta_text(kind, parsed)) out.push_back(*delta);
    if (kind == "ollama" && parsed.is_object() && parsed.contains("done") && parsed["done"] == true) break;
  }
  return out;
}

TEST_F(StreamTest, DeltasReadWithoutAFullParseMatchTheFullParse) {
  struct Case {
    const char* kind;
    const std::vector<std::string>* chunks;
  };
  for (const Case& c : {Case{"openai-compat", &kTrickyOpenAiChunks}, Case{"ollama", &kTrickyOllamaChunks}}) {
    const bool ndjson = std::string_view(c.kind) == "ollama";
    std::string body;
    for (const auto& chunk : *c.chunks) body += ndjson ? chunk + "\n" : "data: " + chunk + "\n\n";
    StubHttpServer server([&](const StubRequest&, StubConnection& conn) {
      conn.send_response(200, ndjson ? "application/x-ndjson" : "text/event-stream", body);
    });
    ModelProvider p{"acme", "Acme", server.url(), "k", c.kind, true, {}};
    auto call = ctx();
    auto response = await_provider_call(call, p, "m", messages_, nullptr, true);
    ASSERT_TRUE(response.has_value()) << c.kind;
    std::vector<std::string> deltas;
    auto status = read_stream_deltas(*response, c.kind, [&](std::string_view d) { deltas.emplace_back(d); });
    ASSERT_TRUE(status.has_value()) << c.kind;
    const auto expected = full_parse_deltas(c.kind, *c.chunks);
    EXPECT_EQ(deltas, expected) << c.kind;
    EXPECT_GE(expected.size(), ndjson ? 5u : 6u) << "the table should exercise delivered deltas";
  }
}

TEST_F(StreamTest, GoogleStreamsAskForServerSentEvents) {
  StubHttpServer server(
      [](const StubRequest&, StubConnection& c) { c.send_response(200, "text/event-stream", ""); });
  ModelProvider p{"g", "G", server.url("/v1beta"), "key-123", "google", true, {}};
  auto c = ctx();
  ASSERT_TRUE(await_provider_call(c, p, "gemini-x", messages_, nullptr, true).has_value());
  auto req = server.requests().at(0);
  EXPECT_EQ(req.target, "/v1beta/models/gemini-x:streamGenerateContent?alt=sse");
  EXPECT_EQ(req.header("x-goog-api-key"), "key-123");
}

// A scripted Anthropic stream: message start, thinking with a signature, text, a tool use whose
// input arrives in pieces, a block that never had a start event, stop reason and usage.
const std::string kAnthropicStream =
    "event: message_start\n"
    "data: "
    "{\"type\":\"message_start\",\"message\":{\"role\":\"assistant\",\"usage\":{\"input_tokens\":5}}}\n\n"
    "event: content_block_start\n"
    "data: "
    "{\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":\"thinking\",\"thinking\":"
    "\"\"}}\n\n"
    "event: content_block_delta\n"
    "data: "
    "{\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"thinking_delta\",\"thinking\":"
    "\"hm\"}}\n\n"
    "event: content_block_delta\n"
    "data: "
    "{\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"signature_delta\",\"signature\":"
    "\"sig\"}}\n\n"
    "event: content_block_start\n"
    "data: "
    "{\"type\":\"content_block_start\",\"index\":1,\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n\n"
    "event: content_block_delta\n"
    "data: "
    "{\"type\":\"content_block_delta\",\"index\":1,\"delta\":{\"type\":\"text_delta\",\"text\":\"Hel\"}}\n\n"
    "event: content_block_delta\n"
    "data: "
    "{\"type\":\"content_block_delta\",\"index\":1,\"delta\":{\"type\":\"text_delta\",\"text\":\"lo\"}}\n\n"
    "event: content_block_start\n"
    "data: "
    "{\"type\":\"content_block_start\",\"index\":2,\"content_block\":{\"type\":\"tool_use\",\"id\":\"t1\","
    "\"name\":\"read_file\",\"input\":{}}}\n\n"
    "event: content_block_delta\n"
    "data: "
    "{\"type\":\"content_block_delta\",\"index\":2,\"delta\":{\"type\":\"input_json_delta\",\"partial_json\":"
    "\"{\\\"pa\"}}\n\n"
    "event: content_block_delta\n"
    "data: "
    "{\"type\":\"content_block_delta\",\"index\":2,\"delta\":{\"type\":\"input_json_delta\",\"partial_json\":"
    "\"th\\\": \\\"a.txt\\\"}\"}}\n\n"
    "event: content_block_delta\n"
    "data: "
    "{\"type\":\"content_block_delta\",\"index\":3,\"delta\":{\"type\":\"text_delta\",\"text\":\"tail\"}}\n\n"
    "event: message_delta\n"
    "data: "
    "{\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"tool_use\"},\"usage\":{\"output_tokens\":9}}"
    "\n\n"
    "event: message_stop\n"
    "data: {\"type\":\"message_stop\"}";  // no blank line at the end: still applied

TEST_F(StreamTest, AnthropicStreamAssemblesTheMessage) {
  StubHttpServer server([](const StubRequest&, StubConnection& c) {
    c.send_head(200, "text/event-stream");
    c.send(kAnthropicStream);
  });
  ModelProvider p{"anth", "A", server.url("/v1"), "k", "anthropic", true, {}};
  runtime_.record_provider_cooldown("anth", CooldownReason::rate_limited, clock_.steady_now() + 1h);
  auto c = ctx();
  auto r = call_provider_streamed(c, p, "claude-x", messages_, nullptr);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  const json& m = *r;
  EXPECT_EQ(m["role"], "assistant");
  EXPECT_EQ(m["model"], "anth/claude-x");
  EXPECT_EQ(m["stop_reason"], "tool_use");
  EXPECT_EQ(m["content"],
            "Hello\n<tool_call>{\"args\":{\"path\":\"a.txt\"},\"name\":\"read_file\"}</tool_call>\ntail");
  ASSERT_EQ(m["content_blocks"].size(), 4u);
  EXPECT_EQ(m["content_blocks"][0], (json{{"type", "thinking"}, {"thinking", "hm"}, {"signature", "sig"}}));
  EXPECT_EQ(
      m["content_blocks"][2],
      (json{{"type", "tool_use"}, {"id", "t1"}, {"name", "read_file"}, {"input", {{"path", "a.txt"}}}}));
  EXPECT_FALSE(runtime_.provider_cooldown_reason("anth", clock_).has_value());
  EXPECT_EQ(server.requests().at(0).target, "/v1/messages");
  EXPECT_TRUE(capture_.contains("[AnthropicStream] event=message_delta"));
  EXPECT_TRUE(capture_.contains("message_stop=true"));
  EXPECT_FALSE(capture_.contains("event=ping"));
}

TEST_F(StreamTest, BrokenToolInputBecomesAnEmptyObjectWithOneLogLine) {
  AnthropicStreamState state;
  apply_anthropic_event(
      "content_block_start",
      R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","name":"x"}})", state);
  apply_anthropic_event(
      "content_block_delta",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"{oops"}})",
      state);
  auto blocks = final_content_blocks(state);
  EXPECT_EQ(blocks[0]["input"], json::object());
  EXPECT_TRUE(capture_.contains(log::Stream::err,
                                "[AnthropicStream] failed to parse streamed tool input JSON for x"));
  auto failure = apply_anthropic_event("message", "{not json", state);
  ASSERT_TRUE(failure.has_value());
  EXPECT_TRUE(
      failure->display().starts_with("anthropic stream parse error: event message contained invalid JSON"));
  failure = apply_anthropic_event("error", R"({"type":"error","error":{"type":"overloaded_error"}})", state);
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->kind, StreamFailureKind::provider);
  EXPECT_FALSE(apply_anthropic_event("x", " [DONE] ", state).has_value());
}

// First attempt: the scripted failure; later attempts: a good stream.
struct FlakyAnthropic {
  std::function<void(StubConnection&)> first;
  std::atomic<int> served{0};
  StubHttpServer server{[this](const StubRequest&, StubConnection& c) {
    if (served++ == 0) {
      first(c);
    } else {
      c.send_head(200, "text/event-stream");
      c.send(kAnthropicStream);
    }
  }};
};

TEST_F(StreamTest, PrefillFailuresRetryAndMidStreamFailuresDoNot) {
  struct Case {
    const char* name;
    std::function<void(StubConnection&)> first;
    bool stall;  // the test moves the clock past the first-byte limit
    bool succeeds;
    std::string error_part;
  };
  const std::string start = "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{}}\n\n";
  const std::string delta =
      "event: content_block_delta\ndata: "
      "{\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"x\"}}\n\n";
  const Case cases[] = {
      {"silent",
       [](StubConnection& c) {
         c.send_head(200, "text/event-stream");
         c.wait_release();
       },
       true, true, ""},
      {"dropped before content",
       [&](StubConnection& c) { c.send("HTTP/1.1 200 OK\r\nContent-Length: 99999\r\n\r\n" + start); }, false,
       true, ""},
      {"dropped after content",
       [&](StubConnection& c) { c.send("HTTP/1.1 200 OK\r\nContent-Length: 99999\r\n\r\n" + start + delta); },
       false, false,
       "Provider acme streaming failed on attempt 1/3: anthropic stream transport error (mid_stream):"},
      {"refused", [](StubConnection& c) { c.send_response(429, "application/json", "{}"); }, false, false,
       "Provider acme refused: RATE_LIMITED acme {}"},
      {"server error", [](StubConnection& c) { c.send_response(400, "application/json", "bad request"); },
       false, false, "Provider acme streaming returned 400: bad request"},
  };
  for (const auto& c : cases) {
    ManualClock clock;
    HttpClient http(clock);
    ProviderRuntime runtime(2);
    ProviderCallContext ctx{http, runtime, env_, clock, {}};
    FlakyAnthropic server{c.first};
    ModelProvider p{"acme", "A", server.server.url(), "k", "anthropic", true, {}};
    std::atomic<bool> done{false};
    std::thread mover;
    if (c.stall) {
      mover = std::thread([&] {
        while (!done) {
          if (server.served == 1) clock.advance(241s);  // only while the first attempt stalls
          std::this_thread::sleep_for(HttpClient::kTick);
        }
      });
    }
    auto r = call_provider_streamed(ctx, p, "claude", messages_, nullptr);
    done = true;
    if (mover.joinable()) mover.join();
    server.server.release();
    EXPECT_EQ(r.has_value(), c.succeeds) << c.name << ": " << (r ? std::string() : r.error().message);
    if (!c.succeeds && !r) {
      EXPECT_TRUE(r.error().message.starts_with(c.error_part)) << c.name << ": " << r.error().message;
    }
    if (c.succeeds) {
      EXPECT_EQ(server.served.load(), 2) << c.name;
      ASSERT_FALSE(clock.sleeps().empty()) << c.name;
      EXPECT_EQ(clock.sleeps().front(), Clock::Duration(750ms)) << c.name;
      EXPECT_TRUE(capture_.contains("status=prefill_idle_or_transport delay_ms=750")) << c.name;
    } else {
      EXPECT_EQ(server.served.load(), 1) << c.name;
    }
  }
  EXPECT_TRUE(capture_.contains(
      "[AnthropicStream] idle_abort model=acme/claude phase=prefill_first_byte idle_secs=240"));
}

TEST(StreamLimits, EnvironmentRules) {
  struct Case {
    const char* value;
    int64_t first, idle;
  };
  for (auto c : {Case{"", 240, 180}, Case{"179", 240, 179}, Case{"29", 240, 180}, Case{" 600 ", 600, 600}}) {
    MapEnv env{{"SIVO_STREAM_FIRST_BYTE_SECS", c.value}, {"SIVO_STREAM_IDLE_SECS", c.value}};
    EXPECT_EQ(stream_first_byte_limit(env).count(), c.first) << c.value;
    EXPECT_EQ(stream_idle_limit(env).count(), c.idle) << c.value;
  }
}

}  // namespace
}  // namespace sivo::providers
