// Streamed lane replies: assembly of content, reasoning and tool calls, and the runaway cuts on
// their boundaries; the reader against a loopback stand-in that streams forever, resets or stalls.
#include "operator/model/lane_stream_reply.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>

#include "core/json.h"
#include "core/log.h"
#include "operator/testing/operator_fixtures.h"

namespace sivo::operator_ {
namespace {

using namespace testing;
using tools::RunawayKind;

std::string tool_event(size_t index, std::string_view id, std::string_view name, std::string_view args) {
  json delta{{"index", index}, {"function", {{"arguments", args}}}};
  if (!id.empty()) delta["id"] = id;
  if (!name.empty()) delta["function"]["name"] = name;
  return sse({{"choices", json::array({{{"delta", {{"tool_calls", json::array({delta})}}}}})}});
}

// Prose that never repeats itself: words picked by a fixed pseudo-random sequence.
std::string prose(size_t bytes, uint32_t seed = 7) {
  static const char* kWords[] = {"lane",  "model", "apple",  "river",  "stone",  "quiet", "bright", "north",
                                 "table", "glass", "yellow", "forest", "window", "paper", "orbit",  "cloud"};
  std::string out;
  uint32_t x = seed;
  while (out.size() < bytes) {
    x = x * 1103515245u + 12345u;
    out += kWords[(x >> 16) % 16];
    out += (x >> 8) % 5 == 0 ? ", " : " ";
  }
  out.resize(bytes);
  return out;
}

// Feeds the text as content events of `piece` bytes each; the number of events taken.
size_t feed_content(LaneStreamAssembly& a, std::string_view text, size_t piece = 100) {
  size_t events = 0;
  for (size_t at = 0; at < text.size() && !a.finished(); at += piece) {
    a.feed(content_event(text.substr(at, piece)));
    ++events;
  }
  return events;
}

constexpr std::string_view kTextCall =
    R"(<tool_call>{"name":"read_file","args":{"path":"a.txt"}}</tool_call>)";

TEST(LaneStreamReply, ProseAfterAClosedTextToolCallIsCutAtTheLimit) {
  struct Case {
    size_t after;
    bool reopen;
    bool cut;
  };
  const Case cases[] = {{1500, false, false}, {1501, false, true}, {1501, true, false}};
  for (const auto& c : cases) {
    LaneStreamAssembly a;
    a.feed(content_event(kTextCall));
    std::string rest = prose(c.after);
    if (c.reopen) rest.replace(0, 12, "<tool_call>{");
    feed_content(a, rest, 1);
    ASSERT_EQ(a.cut().has_value(), c.cut) << c.after << " reopen=" << c.reopen;
    log::Capture capture;
    const json body = a.assemble();
    const json& message = body["choices"][0]["message"];
    if (!c.cut) {
      EXPECT_EQ(body["choices"][0]["finish_reason"], "stop");
      EXPECT_FALSE(body.contains("runaway_cut"));
      EXPECT_EQ(message["content"], std::string(kTextCall) + rest);
      continue;
    }
    const uint64_t total = kTextCall.size() + 1501;
    EXPECT_EQ(a.total(), total);
    EXPECT_EQ(body["choices"][0]["finish_reason"], "runaway");
    EXPECT_EQ(body["runaway_cut"],
              (json{{"chars", total}, {"reason", "it kept going after its tool call had closed"}}));
    // No native call survived: the content asks for a smaller step.
    EXPECT_TRUE(message["content"].get<std::string>().ends_with(
        "\n[Sivo cut this output after " + std::to_string(total) +
        " characters: it kept going after its tool call had closed. Take a smaller step - write a shorter "
        "file, or edit the existing one with str_replace.]"));
    EXPECT_TRUE(
        capture.contains(log::Stream::out, "[agent_kernel] runaway cut at ~" + std::to_string(total / 4) +
                                               " tokens (" + std::to_string(total) +
                                               " chars): it kept going after its tool call had closed"));
  }
}

TEST(LaneStreamReply, AllowanceStopsAtTheFirstEventAboveIt) {
  struct Case {
    size_t bytes;
    bool cut;
  };
  for (const auto& c : {Case{4000, false}, Case{4001, true}, Case{6000, true}}) {
    LaneStreamAssembly a(4000);
    const size_t events = feed_content(a, prose(c.bytes), 100);
    EXPECT_EQ(a.cut().has_value(), c.cut) << c.bytes;
    if (!c.cut) continue;
    EXPECT_EQ(events, 41u) << "the event that passed 4000 was the last one read";
    const json body = a.assemble();
    EXPECT_EQ(body["runaway_cut"]["reason"], "it passed this turn's output budget of 4000 characters");
    EXPECT_EQ(body["runaway_cut"]["chars"], std::min<size_t>(c.bytes, 4100));
  }
}

TEST(LaneStreamReply, TripledBlockCutsOnlyWithEnoughInk) {
  const std::string inked = prose(200, 3);
  const std::string sparse = std::string(39, 'x') + std::string(161, ' ');
  struct Case {
    std::string block;
    bool cut;
  };
  for (const auto& c : {Case{inked, true}, Case{sparse, false}}) {
    EXPECT_EQ(ends_with_tripled_block(prose(50) + c.block + c.block + c.block), c.cut);
    LaneStreamAssembly a;
    // The first check comes at 1,200 characters, just as the third block ends.
    feed_content(a, prose(600) + c.block + c.block + c.block, 50);
    EXPECT_EQ(a.cut().has_value(), c.cut);
    if (c.cut) {
      EXPECT_EQ(a.assemble()["runaway_cut"]["reason"], "the output began repeating itself");
    }
  }
  // Fewer than 600 characters never count; blocks are counted in characters, not bytes.
  EXPECT_FALSE(ends_with_tripled_block(inked + inked));
  std::string wide = prose(150, 5);
  for (int i = 0; i < 50; ++i) wide += "\u00e9";
  EXPECT_TRUE(ends_with_tripled_block("x" + wide + wide + wide));
  EXPECT_FALSE(ends_with_tripled_block(wide.substr(2) + wide + wide));
}

TEST(LaneStreamReply, ShortPeriodRepetitionIsCaughtByTheDetector) {
  LaneStreamAssembly a;
  std::string text = prose(300);
  for (int i = 0; i < 150; ++i) text += "abcde     ";
  feed_content(a, text, 64);
  ASSERT_TRUE(a.cut());
  EXPECT_EQ(a.cut()->kind, RunawayKind::repetition);
}

TEST(LaneStreamReply, NativeToolCallsAssembleAndGuardTheirClose) {
  // A complete native call followed by 1501 characters of content: cut, the call survives, no note.
  LaneStreamAssembly a;
  a.feed(tool_event(0, "call_1", "write_file", R"({"path":"a.txt",)"));
  a.feed(tool_event(0, "", "", R"("content":"hi"} )"));
  feed_content(a, prose(1501), 1);
  ASSERT_TRUE(a.cut());
  EXPECT_EQ(a.cut()->kind, RunawayKind::kept_going_after_tool_call);
  const json message = a.assemble()["choices"][0]["message"];
  ASSERT_EQ(message["tool_calls"].size(), 1u);
  EXPECT_EQ(
      message["tool_calls"][0],
      (json{{"id", "call_1"},
            {"type", "function"},
            {"function", {{"name", "write_file"}, {"arguments", R"({"path":"a.txt","content":"hi"} )"}}}}));
  EXPECT_EQ(message["content"], prose(1501));

  // A second call opening after the first closed keeps the stream going.
  LaneStreamAssembly b;
  b.feed(tool_event(0, "c1", "read_file", R"({"path":"a"})"));
  b.feed(tool_event(1, "c2", "read_file", ""));
  feed_content(b, prose(1600), 1);
  EXPECT_FALSE(b.cut());

  // An incomplete call at an allowance cut is left out and the note is added.
  LaneStreamAssembly c(100);
  c.feed(tool_event(0, "c1", "write_file", R"({"path":"a.txt","content":")" + prose(200)));
  ASSERT_TRUE(c.cut());
  const json cut = c.assemble()["choices"][0]["message"];
  EXPECT_FALSE(cut.contains("tool_calls"));
  EXPECT_TRUE(cut["content"].get<std::string>().find("[Sivo cut this output after") != std::string::npos);
}

TEST(LaneStreamReply, FinishReasonUsageReasoningAndLines) {
  LaneStreamAssembly a;
  // Events split across chunks anywhere, a multi-byte character among them.
  const std::string stream =
      sse({{"choices", json::array({{{"delta", {{"reasoning_content", "think"}}}}})}}) + ": keep-alive\n\n" +
      content_event("héllo") + "event: x\n" + "data: {broken\n\n" +
      sse({{"choices", json::array({{{"delta", json::object()}, {"finish_reason", "length"}}})},
           {"usage", {{"completion_tokens", 3}}}}) +
      "data: [DONE]\n\n" + content_event("after the end");
  for (size_t i = 0; i < stream.size(); i += 7) a.feed(stream.substr(i, 7));
  EXPECT_TRUE(a.finished());
  const json body = a.assemble();
  EXPECT_EQ(
      body,
      (json{
          {"choices",
           json::array({{{"index", 0},
                         {"finish_reason", "length"},
                         {"message",
                          {{"role", "assistant"}, {"content", "héllo"}, {"reasoning_content", "think"}}}}})},
          {"usage", {{"completion_tokens", 3}}}}));

  // No [DONE] and no finish reason: what arrived, finished with "stop".
  LaneStreamAssembly b;
  b.feed(content_event("partial"));
  EXPECT_EQ(b.assemble()["choices"][0], (json{{"index", 0},
                                              {"finish_reason", "stop"},
                                              {"message", {{"role", "assistant"}, {"content", "partial"}}}}));
}

// ---------------------------------------------------------------------------------------------
// The reader against loopback stand-ins.

struct StreamCase {
  std::unique_ptr<StubHttpServer> server;
  HttpClient client;
  std::unique_ptr<HttpStream> stream;

  explicit StreamCase(StubHttpServer::Handler handler)
      : server(std::make_unique<StubHttpServer>(std::move(handler))) {
    HttpRequest request;
    request.method = "POST";
    request.url = server->url("/v1/chat/completions");
    request.total_timeout = std::chrono::seconds(60);
    stream = client.open(std::move(request));
    auto head = stream->wait_head();
    EXPECT_TRUE(head.has_value());
  }
};

TEST(LaneStreamReplyReader, NeverEndingRepetitionIsCutAndTheStreamDropped) {
  std::atomic<bool> writer_stopped{false};
  std::atomic<size_t> sent{0};
  StreamCase c([&](const StubRequest&, StubConnection& conn) {
    conn.send_head(200, "text/event-stream");
    // The stand-in never stops: it writes until the reader hangs up.
    for (;;) {
      if (!conn.send(content_event("the same sentence again. "))) break;
      ++sent;
    }
    writer_stopped = true;
  });
  auto body = read_lane_stream_reply(*c.stream, std::nullopt, {});
  ASSERT_TRUE(body) << body.error().message;
  auto parsed = parse_json(*body);
  ASSERT_TRUE(parsed);
  EXPECT_EQ((*parsed)["choices"][0]["finish_reason"], "runaway");
  EXPECT_EQ((*parsed)["runaway_cut"]["reason"], "the output began repeating itself");
  EXPECT_LT((*parsed)["runaway_cut"]["chars"].get<uint64_t>(), 1200u + 512u);
  c.stream.reset();
  c.server->stop();
  EXPECT_TRUE(writer_stopped);
}

TEST(LaneStreamReplyReader, NeverEndingProseStopsAtTheAllowance) {
  StreamCase c([&](const StubRequest&, StubConnection& conn) {
    conn.send_head(200, "text/event-stream");
    for (uint32_t seed = 1;; ++seed) {
      if (!conn.send(content_event(prose(97, seed)))) break;
    }
  });
  auto body = read_lane_stream_reply(*c.stream, 3000, {});
  ASSERT_TRUE(body);
  auto parsed = parse_json(*body);
  ASSERT_TRUE(parsed);
  EXPECT_EQ((*parsed)["runaway_cut"]["reason"], "it passed this turn's output budget of 3000 characters");
  const auto chars = (*parsed)["runaway_cut"]["chars"].get<uint64_t>();
  EXPECT_GT(chars, 3000u);
  EXPECT_LE(chars, 3097u);
}

TEST(LaneStreamReplyReader, ResetsPausesAndEnds) {
  // A reset before any content is a failure; after some content the content is the reply.
  {
    StreamCase c([](const StubRequest&, StubConnection& conn) {
      conn.send_head(200, "text/event-stream", {"Transfer-Encoding: chunked"});
      conn.send("20\r\n" + std::string("data: {\"choices\":[{\"delta\":{\"co"));
    });
    auto body = read_lane_stream_reply(*c.stream, std::nullopt, {});
    EXPECT_FALSE(body) << "nothing usable arrived before the reset";
    if (!body) {
      EXPECT_TRUE(body.error().message.starts_with("transport error while streaming the model's reply: "));
    }
  }
  {
    StreamCase c([](const StubRequest&, StubConnection& conn) {
      conn.send_head(200, "text/event-stream", {"Transfer-Encoding: chunked"});
      const std::string event = content_event("kept text");
      conn.send(fmt::format("{:x}\r\n{}\r\n", event.size(), event));
      conn.send("40\r\ndata: cut");  // the connection ends inside a chunk
    });
    auto body = read_lane_stream_reply(*c.stream, std::nullopt, {});
    ASSERT_TRUE(body) << body.error().message;
    EXPECT_EQ((*parse_json(*body))["choices"][0]["message"]["content"], "kept text");
  }
  // A waiting chat reply stops the stream at the next chunk.
  {
    StreamCase c([](const StubRequest&, StubConnection& conn) {
      conn.send_head(200, "text/event-stream");
      for (uint32_t seed = 1; conn.send(content_event(prose(90, seed))); ++seed) {
      }
    });
    int asked = 0;
    auto body = read_lane_stream_reply(*c.stream, std::nullopt, [&] { return ++asked >= 2; });
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().message, kLaneStreamPaused);
  }
}

}  // namespace
}  // namespace sivo::operator_
