// The builder's one request to the engine: what it sends, and how each kind of reply reads (a
// sound answer, an error status with a JSON body, a body that is not JSON, no engine at all).
#include "self_extension/tool_builder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/http_client.h"
#include "core/log.h"
#include "core/testing/stub_http_server.h"
#include "lanes/engine_turn_gate.h"

namespace sivo::self_extension {
namespace {

using nlohmann::json;

struct ReplyCase {
  const char* what;
  int status;
  std::string body;
  std::string expected;  // the failure text; empty when an answer is expected
};

TEST(ToolBuilderCall, SendsOneFixedRequestAndReadsTheReplyWhateverItsStatus) {
  const std::string good =
      json{{"choices",
            json::array(
                {{{"message",
                   {{"content",
                     "RUN: python main.py\nSELFTEST: python selftest.py\nFILE: main.py\nprint(1)\nEND\n"}}},
                  {"finish_reason", "stop"}}})}}
          .dump();
  const ReplyCase cases[] = {
      {"a sound answer", 200, good, ""},
      {"an error status with a JSON body has no choices", 503, R"({"error":{"message":"loading"}})",
       "the model said nothing"},
      {"an error status with a sound answer is still read", 500, good, ""},
      {"a body that is not JSON", 200, "Loading model", "the model's answer did not parse: "},
  };
  for (const ReplyCase& c : cases) {
    sivo::testing::StubHttpServer engine(
        [&c](const sivo::testing::StubRequest&, sivo::testing::StubConnection& conn) {
          conn.send_response(c.status, "application/json", c.body);
        });
    HttpClient http;
    BuilderSettings settings{.http = &http,
                             .keys = nullptr,
                             .port = engine.port(),
                             .model = "",
                             .limit = std::chrono::seconds(30)};
    const BuilderRequest request{.name = "chat-add",
                                 .app = "chat",
                                 .missing_capability = "add",
                                 .goal = "sum",
                                 .previous = std::nullopt};
    const auto got = ask_tool_builder(settings, request, "");
    if (c.expected.empty()) {
      ASSERT_TRUE(std::holds_alternative<BuilderAnswer>(got)) << c.what << ": " << std::get<std::string>(got);
      EXPECT_EQ(std::get<BuilderAnswer>(got).run, (std::vector<std::string>{"python", "main.py"})) << c.what;
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(got)) << c.what;
      EXPECT_TRUE(std::get<std::string>(got).starts_with(c.expected))
          << c.what << ": " << std::get<std::string>(got);
    }
    const auto asked = engine.requests();
    ASSERT_EQ(asked.size(), 1u) << c.what;
    EXPECT_EQ(asked[0].method, "POST");
    EXPECT_EQ(asked[0].target, "/v1/chat/completions");
    const json body = json::parse(asked[0].body);
    EXPECT_EQ(body["model"], "local") << "an unnamed model is sent as local";
    EXPECT_EQ(body["temperature"], 0.2);
    EXPECT_EQ(body["max_tokens"], 3072);
    ASSERT_EQ(body["messages"].size(), 2u);
    EXPECT_EQ(body["messages"][0]["content"], builder_system_message());
    EXPECT_EQ(body["messages"][1]["content"], builder_user_message(request, ""));
  }

  HttpClient http;
  const auto unreachable = ask_tool_builder(BuilderSettings{.http = &http, .port = 0}, BuilderRequest{}, "");
  ASSERT_TRUE(std::holds_alternative<std::string>(unreachable));
  EXPECT_TRUE(std::get<std::string>(unreachable).starts_with("could not reach the model: "));
}

// On the node's main lane the builder is asked only in its turn on the engine: while other work holds
// the engine past the request's limit nothing is sent and the failure says why, and once the engine
// is free the answer comes.
TEST(ToolBuilderCall, TheRequestWaitsItsTurnOnTheMainLane) {
  const std::string good =
      json{{"choices",
            json::array(
                {{{"message",
                   {{"content",
                     "RUN: python main.py\nSELFTEST: python selftest.py\nFILE: main.py\nprint(1)\nEND\n"}}},
                  {"finish_reason", "stop"}}})}}
          .dump();
  sivo::testing::StubHttpServer engine([&](const sivo::testing::StubRequest&, sivo::testing::StubConnection& conn) {
    conn.send_response(200, "application/json", good);
  });
  HttpClient http;
  lanes::EngineTurnGates gates;
  BuilderSettings settings{.http = &http,
                           .port = engine.port(),
                           .limit = std::chrono::milliseconds(30),
                           .gated = lanes::GatedPort{&gates, engine.port()}};
  const BuilderRequest request{.name = "chat-add", .app = "chat", .missing_capability = "add", .goal = "sum"};
  {
    const std::optional<lanes::EngineTurn> busy =
        gates.gate(engine.port())->try_acquire(lanes::EngineClaim::whole_port());
    ASSERT_TRUE(busy && busy->held());
    log::Capture capture;
    const auto got = ask_tool_builder(settings, request, "");
    const std::string failure =
        "the model lane on port " + std::to_string(engine.port()) + " gave no turn within 30 ms";
    ASSERT_TRUE(std::holds_alternative<std::string>(got));
    EXPECT_EQ(std::get<std::string>(got), "the model did not answer: " + failure);
    EXPECT_TRUE(capture.contains("[self_extension] " + failure));
    EXPECT_TRUE(engine.requests().empty()) << "no prompt reaches an engine that is taken";
  }
  settings.limit = std::chrono::seconds(30);
  const auto got = ask_tool_builder(settings, request, "");
  ASSERT_TRUE(std::holds_alternative<BuilderAnswer>(got)) << std::get<std::string>(got);
  EXPECT_EQ(engine.requests().size(), 1u);
  EXPECT_EQ(gates.gate(engine.port())->holding(), 0u) << "the turn is given back once the answer is read";
}

}  // namespace
}  // namespace sivo::self_extension
