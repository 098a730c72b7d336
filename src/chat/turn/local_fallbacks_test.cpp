// The local fall-backs of a turn whose stream gave nothing, against stand-in lanes on real
// loopback sockets: the fast lane (its body, its missed deadline), the main lane's non-streamed
// call (its reply limit, a refusal noted, its turn on the engine), the Ollama ports one after the other, and the phone
// profile that keeps to the stream.
#include "chat/turn/local_fallbacks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "chat/local/local_answer.h"
#include "chat/local/local_fetch.h"
#include "chat/turn/testing/scripted_lane.h"
#include "core/log.h"
#include "core/testing/run_awaitable.h"

namespace sivo::chat {
namespace {

using nlohmann::json;
namespace asio = boost::asio;
using FallbackLane = testing::ScriptedLane;

class LocalFallbacksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    services.http = &http;
    services.main_lane_port = lane.server.port();
    request.call.model = "tiny.gguf";
    request.call.max_tokens = 300;
    request.call.time_limit_s = 30;
    request.system_prompt = "You are a test assistant.";
    request.messages = {json{{"role", "user"}, {"content", "hi there"}}};
    request.turn_start = std::chrono::steady_clock::now();
  }
  void run(bool research_context = false) {
    TurnEventSend send = [this](const nlohmann::ordered_json& event) -> asio::awaitable<bool> {
      sent.push_back(json::parse(event.dump()));
      co_return true;
    };
    sivo::testing::run_awaitable(answer_with_local_fallbacks(request, services, research_context, send, answer));
  }

  FallbackLane lane;
  HttpClient http;
  LocalLaneServices services;
  LocalStreamRequest request;
  TurnAnswer answer;
  std::vector<json> sent;
  log::Capture capture;
};

TEST(LocalFallbackLimits, TheMainLanesReplyLimitMakesRoomForResearch) {
  const struct {
    uint32_t reply;
    bool research;
    uint32_t limit;
  } cases[] = {{300, true, 512}, {300, false, 300}, {512, true, 512}, {600, true, 600}, {3000, false, 1024}};
  for (const auto& c : cases) EXPECT_EQ(nonstream_reply_limit(c.reply, c.research), c.limit) << c.reply;
}

TEST_F(LocalFallbacksTest, AShortTurnIsAnsweredByTheFastLaneWithoutThinking) {
  request.call.short_turn = true;
  request.conversation_id = 7;
  request.slot_count = 2;
  lane.scripts.push_back(
      [](sivo::testing::StubConnection& c) { testing::complete_with(c, "<think>hm</think> Hello! "); });
  run();

  ASSERT_EQ(lane.bodies.size(), 1u);
  const json& body = lane.bodies[0];
  EXPECT_EQ(body["stream"], false);
  EXPECT_EQ(body["max_tokens"], 300);
  EXPECT_EQ(body["cache_prompt"], true);
  EXPECT_TRUE(body.contains("id_slot"));
  EXPECT_FALSE(body.contains("return_progress"));
  EXPECT_EQ(body["chat_template_kwargs"]["enable_thinking"], false);
  EXPECT_EQ(body["messages"][0]["role"], "system");
  EXPECT_TRUE(answer.answered);
  EXPECT_EQ(answer.text, "Hello!");
  EXPECT_EQ(answer.source, "fast-local-fallback:" + std::to_string(lane.server.port()));
  EXPECT_TRUE(answer.first_text_ms.has_value());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], json({{"type", "token"}, {"content", "Hello!"}}));
}

// The fast lane asks with the operator's model; a short chat message there leads with the
// account's persona before the conversation's latest ten messages, any other short message with
// the turn's own list.
TEST_F(LocalFallbacksTest, TheFastLaneAsksWithTheOperatorsModelAndForChatTheLatestTenMessages) {
  request.call.short_turn = true;
  request.fast_lane_model = "operator-model.gguf";
  request.fast_lane_persona = "You are Sivo, talking with Ada.";
  request.messages = {json{{"role", "system"}, {"content", "the full prompt"}}};
  for (int i = 1; i <= 12; ++i)
    request.messages.push_back(json{{"role", i % 2 ? "user" : "assistant"}, {"content", "m" + std::to_string(i)}});
  for (const bool chat : {true, false}) {
    SCOPED_TRACE(chat ? "short chat" : "short work");
    request.call.short_chat = chat;
    answer = TurnAnswer{};
    lane.bodies.clear();
    lane.scripts.push_back([](sivo::testing::StubConnection& c) { testing::complete_with(c, "Hi!"); });
    run();
    ASSERT_EQ(lane.bodies.size(), 1u);
    const json& body = lane.bodies[0];
    EXPECT_EQ(body["model"], "operator-model.gguf");
    EXPECT_EQ(answer.source, "fast-local-fallback:" + std::to_string(lane.server.port()));
    const json& messages = body["messages"];
    if (chat) {
      ASSERT_EQ(messages.size(), 11u) << messages;
      EXPECT_EQ(messages[0], json({{"role", "system"}, {"content", "You are Sivo, talking with Ada."}}));
      EXPECT_EQ(messages[1]["content"], "m3");
      EXPECT_EQ(messages[10]["content"], "m12");
    } else {
      ASSERT_EQ(messages.size(), 13u) << messages;
      EXPECT_EQ(messages[0]["content"], "You are a test assistant.");
    }
  }
}

// A turn that thinks on the main lane gets its reasoning bounded there too: the budget beside the
// reply limit, the level's hint on the last user message and the engine's thinking switch on; a
// reply that spent itself on reasoning has its thought closed and the answer asked for alone.
TEST_F(LocalFallbacksTest, TheMainLaneBoundsThinkingAndAsksAgainAfterAReplyOfOnlyReasoning) {
  request.call.max_tokens = 1000;
  request.call.thinking_allowed = true;
  request.deep_think = true;
  request.thinking_level = providers::ThinkingLevel::high;
  lane.scripts.push_back([](sivo::testing::StubConnection& c) {
    c.send_response(200, "application/json",
                    R"({"choices":[{"message":{"role":"assistant","content":"","reasoning_content":"Let me weigh it."}}]})");
  });
  lane.scripts.push_back([](sivo::testing::StubConnection& c) { testing::complete_with(c, "It is 42."); });
  run();

  ASSERT_EQ(lane.completions(), 2u);
  const json& first = lane.bodies[0];
  EXPECT_EQ(first["stream"], false);
  EXPECT_EQ(first["chat_template_kwargs"]["enable_thinking"], true);
  EXPECT_EQ(first["thinking_budget_tokens"], 750);
  EXPECT_EQ(first["max_tokens"], 1750);
  EXPECT_NE(first["messages"].back()["content"].get<std::string>().find(
                "Reason carefully and step by step before answering; check your work."),
            std::string::npos)
      << first["messages"].back();
  const json& again = lane.bodies[1];
  EXPECT_EQ(again["chat_template_kwargs"]["enable_thinking"], false);
  EXPECT_EQ(again["max_tokens"], 1000);
  const json& asked = again["messages"];
  ASSERT_GE(asked.size(), 2u);
  EXPECT_EQ(asked[asked.size() - 2]["reasoning_content"], "Let me weigh it.");
  EXPECT_EQ(asked.back()["content"], std::string(kCloseThinkingInstruction));
  EXPECT_EQ(answer.text, "It is 42.");
  EXPECT_EQ(answer.source, "llama-nonstream-budgeted-think:" + std::to_string(lane.server.port()));

  // On a phone, or below 385 reply tokens, the main lane asks without thinking.
  for (const bool phone : {true, false}) {
    SCOPED_TRACE(phone ? "phone" : "short reply");
    request.call.phone_profile = phone;
    request.call.interactive = !phone;
    request.call.max_tokens = phone ? 1000 : 384;
    answer = TurnAnswer{};
    lane.bodies.clear();
    lane.scripts.push_back([](sivo::testing::StubConnection& c) { testing::complete_with(c, "Plain."); });
    run();
    ASSERT_EQ(lane.bodies.size(), 1u);
    EXPECT_EQ(lane.bodies[0]["chat_template_kwargs"]["enable_thinking"], false);
    EXPECT_EQ(lane.bodies[0]["max_tokens"], phone ? 1000 : 384);
    EXPECT_EQ(answer.source, "llama-nonstream:" + std::to_string(lane.server.port()));
  }
}

TEST_F(LocalFallbacksTest, AShortChatThatMissesItsDeadlineIsAnsweredByTheMainLane) {
  request.call.short_turn = true;
  request.call.short_chat = true;
  lane.scripts.push_back([](sivo::testing::StubConnection& c) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2600));
    testing::complete_with(c, "too late");
  });
  lane.scripts.push_back(
      [](sivo::testing::StubConnection& c) { testing::complete_with(c, "From the main lane."); });
  run();

  ASSERT_EQ(lane.completions(), 2u);
  EXPECT_EQ(lane.bodies[0]["max_tokens"], 256);
  EXPECT_TRUE(capture.contains("[LocalLlama] fast lane missed its deadline; falling through to the real model"));
  EXPECT_EQ(answer.text, "From the main lane.");
  EXPECT_EQ(answer.source, "llama-nonstream:" + std::to_string(lane.server.port()));
  EXPECT_FALSE(answer.failure.kind.has_value());
}

TEST_F(LocalFallbacksTest, TheMainLanesRefusalIsPrintedAndNoted) {
  lane.scripts.push_back([](sivo::testing::StubConnection& c) {
    c.send_response(400, "application/json",
                    R"({"error":{"message":"the request exceeds the maximum context length of the model"}})");
  });
  run(true);

  ASSERT_EQ(lane.completions(), 1u);
  EXPECT_EQ(lane.bodies[0]["max_tokens"], 512);
  EXPECT_FALSE(answer.answered);
  EXPECT_TRUE(sent.empty());
  EXPECT_TRUE(capture.contains("[LocalLlama] non-streaming request returned 400: {\"error\""));
  ASSERT_TRUE(answer.failure.kind.has_value());
  EXPECT_EQ(*answer.failure.kind, FailureKind::context_capacity);
  EXPECT_EQ(answer.failure.label, "tiny.gguf");
}

// The main lane's non-streamed call takes its turn on the lane's engine: it is not sent while
// other work holds the engine, and gives its turn back; a person who stops the reply ends the
// wait without a request.
TEST_F(LocalFallbacksTest, TheMainLaneCallWaitsForTheEngineUnlessThePersonStopsTheReply) {
  for (const bool stopped : {false, true}) {
    SCOPED_TRACE(stopped ? "stopped while waiting" : "released");
    FallbackLane held_lane;
    services.main_lane_port = held_lane.server.port();
    held_lane.scripts.push_back(
        [](sivo::testing::StubConnection& c) { testing::complete_with(c, "After the other work."); });
    request.cancel = std::make_shared<CancelToken>();
    answer = TurnAnswer{};
    const auto gate = services.turn_gates->gate(held_lane.server.port());
    std::optional<lanes::EngineTurn> other = gate->try_acquire(lanes::EngineClaim::whole_port());
    ASSERT_TRUE(other);
    std::thread caller([this] { run(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(held_lane.completions(), 0u) << "the call reached a busy engine";
    EXPECT_EQ(gate->waiting(), 1u);
    if (stopped) request.cancel->cancel();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    other.reset();
    caller.join();
    EXPECT_EQ(held_lane.completions(), stopped ? 0u : 1u);
    EXPECT_EQ(answer.answered, !stopped);
    if (!stopped) {
      EXPECT_EQ(answer.text, "After the other work.");
    }
    EXPECT_EQ(answer.failure.kind.has_value(), false) << "a stopped or answered call noted a failure";
    EXPECT_EQ(gate->holding() + gate->waiting(), 0u) << "the call kept its turn or its place";
  }
}

TEST_F(LocalFallbacksTest, AnOllamaModelIsAskedOnItsPortsInTurn) {
  request.call.prefer_ollama = true;
  request.call.model = "qwen3:8b";
  sivo::testing::StubHttpServer refusing(
      [](const sivo::testing::StubRequest&, sivo::testing::StubConnection& c) { c.send_response(500, "text/plain", "no"); });
  std::vector<json> asked;
  std::mutex asked_mutex;
  sivo::testing::StubHttpServer answering([&](const sivo::testing::StubRequest& r, sivo::testing::StubConnection& c) {
    {
      std::lock_guard lock(asked_mutex);
      asked.push_back(json::parse(r.body));
    }
    c.send_response(200, "application/json",
                    json{{"message", {{"role", "assistant"}, {"content", "Ollama here."}}}, {"done", true}}.dump());
  });
  const std::map<uint16_t, uint16_t> routes = {{11434, refusing.port()}, {11435, answering.port()}};
  services.base_url = [routes](uint16_t port) { return loopback_url(routes.at(port)); };
  run();

  EXPECT_EQ(lane.completions(), 0u);  // the main lane does not serve Ollama models
  EXPECT_EQ(refusing.request_count(), 1u);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0]["stream"], false);
  EXPECT_EQ(asked[0]["think"], false);
  EXPECT_EQ(asked[0]["model"], "qwen3:8b");
  EXPECT_EQ(answer.text, "Ollama here.");
  EXPECT_EQ(answer.source, "ollama-nonstream:11435");
}

TEST_F(LocalFallbacksTest, APhoneSessionKeepsToTheStreamUnlessTheTurnWasNeverStreamed) {
  request.call.phone_profile = true;
  run();
  EXPECT_EQ(lane.completions(), 0u);
  EXPECT_TRUE(capture.contains("[LocalLlama] skipped non-streaming fallback on phone local lane"));

  request.call.interactive = false;
  lane.scripts.push_back(
      [](sivo::testing::StubConnection& c) { testing::complete_with(c, "Whole answer."); });
  run();
  EXPECT_EQ(lane.completions(), 1u);
  EXPECT_EQ(answer.text, "Whole answer.");
}

}  // namespace
}  // namespace sivo::chat
