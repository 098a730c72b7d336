// Direct answers against stand-in llama-servers: retries and their pauses, the retry directive,
// the switch to thinking off after a reply that was all reasoning, failures of every kind, and
// the small body and message helpers.
#include "chat/local/local_answer.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <string>
#include <optional>
#include <thread>

#include "chat/local/testing/local_fixtures.h"
#include "context/token_estimate.h"
#include "core/log.h"
#include "core/text.h"
#include "lanes/engine_turn_gate.h"
#include "lanes/lane_api_keys.h"

namespace sivo::chat {

namespace {

using namespace testing;
using namespace std::chrono_literals;

// A stand-in that answers the n-th request (from 0) with replies[n], the last one repeated.
struct ScriptedLane {
  std::vector<std::pair<int, std::string>> replies;
  std::atomic<size_t> served{0};
  StubHttpServer server{[this](const StubRequest&, StubConnection& c) {
    const size_t n = std::min(served++, replies.size() - 1);
    c.send_response(replies[n].first, "application/json", replies[n].second);
  }};
  json body(size_t i) const { return json::parse(server.requests().at(i).body); }
};

json base_body() {
  return {{"model", "tiny"},
          {"messages", json::array({{{"role", "system"}, {"content", "Be brief."}},
                                    {{"role", "user"}, {"content", "Hello?"}}})}};
}

struct Harness {
  HttpClient http;
  RecordedPauses pauses;
  lanes::LaneApiKeys keys;
  LocalReach reach{.http = http, .pause = pauses.pause(), .api_keys = &keys};
};

TEST(AnswerWithLocalLlama, ReturnsTheTrimmedCleanedAnswerOfTheFirstGoodAttempt) {
  ScriptedLane lane{.replies = {{200, openai_reply("  <think>hm</think> Hi there.  ")}}};
  Harness h;
  DirectRequest request{.url = lane.server.url("/v1/chat/completions"), .body = base_body(), .attempts = 3};
  request.clean = [](std::string_view text) {
    std::string s(text);
    if (auto end = s.find("</think>"); end != std::string::npos) s.erase(0, end + 8);
    return s;
  };
  auto answer = run_awaitable(answer_with_local_llama(h.reach, request));
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  EXPECT_EQ(*answer, "Hi there.");
  EXPECT_EQ(lane.server.request_count(), 1u);
  EXPECT_TRUE(h.pauses.delays->empty());
  // The first attempt goes out as given: no retry directive.
  EXPECT_EQ(lane.body(0)["messages"][1]["content"], "Hello?");
  EXPECT_EQ(lane.server.requests().at(0).header("authorization"), "");
}

TEST(AnswerWithLocalLlama, ALaneWeLaunchedIsAskedWithItsKey) {
  ScriptedLane lane{.replies = {{200, openai_reply("Keyed.")}}};
  Harness h;
  h.keys.set(lane.server.port(), "secret-key");
  auto answer = run_awaitable(answer_with_local_llama(
      h.reach, {.url = lane.server.url("/v1/chat/completions"), .body = base_body()}));
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  EXPECT_EQ(lane.server.requests().at(0).header("authorization"), "Bearer secret-key");
}

TEST(AnswerWithLocalLlama, RetryAnswersCountAsNoneAndEveryLaterAttemptAddsTheDirectiveAgain) {
  ScriptedLane lane{.replies = {{200, openai_reply("[RETRY] let me try that again")}}};
  Harness h;
  auto answer = run_awaitable(answer_with_local_llama(
      h.reach, {.url = lane.server.url("/v1/chat/completions"), .body = base_body(), .attempts = 3}));
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().message, "llama-server returned empty content");
  ASSERT_EQ(lane.server.request_count(), 3u);
  const std::string directive(kRetryDirective);
  EXPECT_EQ(lane.body(1)["messages"][1]["content"], "Hello?\n\n" + directive);
  EXPECT_EQ(lane.body(2)["messages"][1]["content"], "Hello?\n\n" + directive + "\n\n" + directive);
  EXPECT_EQ(*h.pauses.delays, (std::vector<std::chrono::milliseconds>{250ms, 500ms}));
}

TEST(AnswerWithLocalLlama, AllReasoningSwitchesThinkingOffForAnImmediateNextAttempt) {
  ScriptedLane lane{
      .replies = {{200, openai_reply("", "thinking and thinking")}, {200, openai_reply("Done.")}}};
  Harness h;
  json body = base_body();
  body["chat_template_kwargs"] = {{"enable_thinking", true}};
  log::Capture capture;
  auto answer = run_awaitable(answer_with_local_llama(
      h.reach, {.url = lane.server.url("/v1/chat/completions"), .body = body, .attempts = 2}));
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  EXPECT_EQ(*answer, "Done.");
  EXPECT_TRUE(h.pauses.delays->empty());
  EXPECT_TRUE(
      capture.contains("[LocalLlama] empty answer after reasoning — retrying with thinking disabled"));
  EXPECT_EQ(lane.body(0)["chat_template_kwargs"]["enable_thinking"], true);
  EXPECT_EQ(lane.body(1)["chat_template_kwargs"]["enable_thinking"], false);
  EXPECT_EQ(lane.body(1)["thinking_budget_tokens"], 0);
}

TEST(AnswerWithLocalLlama, FailuresGiveTheLastAttemptsText) {
  const std::string long_body(300, 'x');
  const ReplyFailureCase cases[] = {
      {"status", 503, long_body, "llama-server returned 503: " + std::string(200, 'x')},
      {"not json", 200, "<html>oops</html>", "llama-server response parse failed: "},
      {"no content", 200, R"({"choices":[{"message":{"role":"assistant"}}]})",
       "llama-server returned empty content"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedLane lane{.replies = {{c.status, c.body}}};
    Harness h;
    // Zero attempts count as one.
    auto answer = run_awaitable(answer_with_local_llama(
        h.reach, {.url = lane.server.url("/v1/chat/completions"), .body = base_body(), .attempts = 0}));
    ASSERT_FALSE(answer.has_value());
    EXPECT_TRUE(answer.error().message.starts_with(c.expected_prefix)) << answer.error().message;
    if (c.status == 503) {
      EXPECT_EQ(answer.error().message, c.expected_prefix);
    }
    EXPECT_EQ(lane.server.request_count(), 1u);
    EXPECT_TRUE(h.pauses.delays->empty());
  }
}

TEST(AnswerWithLocalLlama, AnUnreachableServerIsASendFailure) {
  uint16_t port;
  {
    StubHttpServer gone([](const StubRequest&, StubConnection&) {});
    port = gone.port();
  }
  Harness h;
  auto answer = run_awaitable(answer_with_local_llama(
      h.reach, {.url = "http://127.0.0.1:" + std::to_string(port) + "/v1/chat/completions",
                .body = base_body(),
                .attempts = 2}));
  ASSERT_FALSE(answer.has_value());
  EXPECT_TRUE(answer.error().message.starts_with("llama-server request failed: ")) << answer.error().message;
  EXPECT_EQ(*h.pauses.delays, (std::vector<std::chrono::milliseconds>{250ms}));
}

TEST(AnswerWithLocalLlama, AServerThatHangsFailsWhenTheAttemptsTimeOutPasses) {
  StubHttpServer lane([](const StubRequest&, StubConnection& c) { c.wait_release(); });
  ManualClock clock;
  HttpClient http(clock);
  LocalReach reach{.http = http, .pause = RecordedPauses{}.pause()};
  std::thread advance([&] {
    while (lane.request_count() == 0) std::this_thread::sleep_for(1ms);
    clock.advance(181s);
  });
  auto answer = run_awaitable(answer_with_local_llama(
      reach, {.url = lane.url("/v1/chat/completions"), .body = base_body(), .attempts = 1, .timeout = 180s}));
  advance.join();
  ASSERT_FALSE(answer.has_value());
  EXPECT_TRUE(answer.error().message.starts_with("llama-server request failed: ")) << answer.error().message;
}

TEST(CloseHiddenThinking, AsksOnceWithTheInstructionAndThinkingOff) {
  ScriptedLane lane{.replies = {{200, openai_reply("The answer is 4.")}}};
  Harness h;
  CloseThinkingRequest request{.url = lane.server.url("/v1/chat/completions"),
                               .model = "tiny",
                               .messages = base_body()["messages"],
                               .reasoning = "2 plus 2 is",
                               .thinking_allowance = 100,
                               .max_tokens = 40,
                               .temperature = 0.3};
  auto answer = run_awaitable(close_hidden_thinking(h.reach, request));
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  EXPECT_EQ(*answer, "The answer is 4.");
  const json sent = lane.body(0);
  EXPECT_EQ(sent["max_tokens"], 128);
  EXPECT_EQ(sent["temperature"], 0.3);
  EXPECT_EQ(sent["stream"], false);
  EXPECT_EQ(sent["cache_prompt"], true);
  EXPECT_EQ(sent["chat_template_kwargs"]["enable_thinking"], false);
  ASSERT_EQ(sent["messages"].size(), 4u);
  EXPECT_EQ(sent["messages"][2],
            (json{{"role", "assistant"}, {"reasoning_content", "2 plus 2 is"}, {"content", ""}}));
  EXPECT_EQ(sent["messages"][3],
            (json{{"role", "user"}, {"content", std::string(kCloseThinkingInstruction)}}));
}

TEST(CloseHiddenThinking, FailsAfterItsSingleAttempt) {
  ScriptedLane lane{.replies = {{500, "busy"}}};
  Harness h;
  auto answer = run_awaitable(close_hidden_thinking(
      h.reach, {.url = lane.server.url("/v1/chat/completions"), .model = "tiny", .reasoning = "x"}));
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().message, "llama-server returned 500: busy");
  EXPECT_EQ(lane.server.request_count(), 1u);
}

TEST(TailWithinTokenBudget, KeepsTheWholeTextOrItsLastCharacters) {
  const std::string model = "qwen3.5:9b";
  std::string long_text;
  while (context::estimate_text_tokens(model, long_text) < 1000) long_text += "ünïcode words keep coming ";
  struct Case {
    std::string text;
    uint32_t allowance;
    size_t expected_chars;
  };
  const Case cases[] = {
      {"short thought", 64, 13},
      {long_text, 64, 256},
      {long_text, 10, 256},
      {long_text, 100, 400},
  };
  for (const auto& c : cases) {
    const std::string tail = tail_within_token_budget(model, c.text, c.allowance);
    EXPECT_EQ(text::char_count(tail), c.expected_chars);
    EXPECT_TRUE(c.text.ends_with(tail));
  }
  EXPECT_EQ(estimate_tokens_unless_blank(model, " \n\t "), 0u);
  EXPECT_GT(estimate_tokens_unless_blank(model, "word"), 0u);
}

TEST(EnablePromptCache, SetsTheSwitchOnlyWhenAbsent) {
  json absent = {{"model", "m"}};
  enable_prompt_cache(absent);
  EXPECT_EQ(absent["cache_prompt"], true);
  json off = {{"cache_prompt", false}};
  enable_prompt_cache(off);
  EXPECT_EQ(off["cache_prompt"], false);
  json odd = {{"cache_prompt", nullptr}};
  enable_prompt_cache(odd);
  EXPECT_TRUE(odd["cache_prompt"].is_null());
}

TEST(MergeIntoSystemMessage, AppendsToTheLatestUserThenASystemElseInsertsOne) {
  struct Case {
    const char* name;
    json messages;
    json expected;
  };
  const json sys = {{"role", "system"}, {"content", "S"}};
  const Case cases[] = {
      {"system and user", json::array({sys, {{"role", "user"}, {"content", "U"}}}),
       json::array({sys, {{"role", "user"}, {"content", "U\n\nT"}}})},
      {"latest user",
       json::array({{{"role", "user"}, {"content", "a"}},
                    {{"role", "assistant"}, {"content", "b"}},
                    {{"role", "user"}, {"content", "c"}},
                    {{"role", "assistant"}, {"content", "d"}}}),
       json::array({{{"role", "user"}, {"content", "a"}},
                    {{"role", "assistant"}, {"content", "b"}},
                    {{"role", "user"}, {"content", "c\n\nT"}},
                    {{"role", "assistant"}, {"content", "d"}}})},
      {"system only", json::array({sys}), json::array({{{"role", "system"}, {"content", "S\n\nT"}}})},
      {"assistant only", json::array({{{"role", "assistant"}, {"content", "A"}}}),
       json::array({{{"role", "system"}, {"content", "T"}}, {{"role", "assistant"}, {"content", "A"}}})},
      {"blank user", json::array({{{"role", "user"}, {"content", "  "}}}),
       json::array({{{"role", "user"}, {"content", "T"}}})},
      {"parts content", json::array({{{"role", "user"}, {"content", json::array({{{"type", "text"}}})}}}),
       json::array({{{"role", "user"}, {"content", "T"}}})},
      {"empty list", json::array(), json::array({{{"role", "system"}, {"content", "T"}}})},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    merge_into_system_message(c.messages, "T");
    EXPECT_EQ(c.messages, c.expected);
  }
}

// The engine gate of the port a direct answer goes to: held by other work first, then given back.
struct GatedLane {
  lanes::EngineTurnGates gates;
  std::shared_ptr<lanes::EngineTurnGate> gate(uint16_t port) { return gates.gate(port); }
};

// Runs the call on a thread of its own and gives back its result when it ends.
struct CallOnThread {
  std::optional<Result<std::string>> answer;
  std::thread thread;
  CallOnThread(const LocalReach& reach, DirectRequest request)
      : thread([this, &reach, request = std::move(request)] {
          answer = run_awaitable(answer_with_local_llama(reach, request));
        }) {}
  ~CallOnThread() {
    if (thread.joinable()) thread.join();
  }
  void join() { thread.join(); }
};

lanes::EngineClaim slot(int32_t n) { return lanes::EngineClaim::of_slot(n); }

TEST(AnswerWithLocalLlamaTurn, WaitsWhileItsSlotIsHeldAndGivesTheTurnBackWhateverTheLaneAnswers) {
  struct Case {
    const char* name;
    int status;  // 0: nothing listens on the port
    std::string reply;
    bool answered;
  };
  const std::vector<Case> cases = {
      {"an answer", 200, openai_reply("Hi there."), true},
      {"an error reply", 503, R"({"error":"loading"})", false},
      {"a reply that does not read", 200, "not json", false},
      {"nothing listening", 0, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedLane lane{.replies = {{c.status, c.reply}}};
    const uint16_t port = c.status == 0 ? dead_port() : lane.server.port();
    Harness h;
    GatedLane g;
    h.reach.gated = {&g.gates, port};
    std::optional<lanes::EngineTurn> other = g.gate(port)->try_acquire(lanes::EngineClaim::whole_port());
    ASSERT_TRUE(other);
    CallOnThread call(h.reach, {.url = fmt::format("http://127.0.0.1:{}/v1/chat/completions", port),
                                .body = base_body()});
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(lane.server.request_count(), 0u) << "the request reached a busy engine";
    EXPECT_EQ(g.gate(port)->waiting(), 1u);
    other.reset();
    call.join();
    ASSERT_TRUE(call.answer);
    EXPECT_EQ(call.answer->has_value(), c.answered);
    if (c.status != 0) {
      EXPECT_EQ(lane.server.request_count(), 1u);
    }
    EXPECT_EQ(g.gate(port)->holding() + g.gate(port)->waiting(), 0u) << "the call kept its turn";
    EXPECT_TRUE(g.gate(port)->try_acquire(lanes::EngineClaim::whole_port())) << "the next piece of work is kept out";
  }
}

TEST(AnswerWithLocalLlamaTurn, AnAnswerPinnedToASlotWaitsOnlyForWorkOnThatSlotAndOtherPortsNeverWait) {
  struct Case {
    const char* name;
    std::optional<int32_t> id_slot;  // of the body
    lanes::EngineClaim held;
    bool other_port;  // the request goes to a port the gates do not guard
    bool waits;
  };
  const std::vector<Case> cases = {
      {"own slot held", 1, slot(1), false, true},
      {"another slot held", 1, slot(0), false, false},
      {"unpinned, a slot held", std::nullopt, slot(2), false, true},
      {"pinned, the whole port held", 0, lanes::EngineClaim::whole_port(), false, true},
      {"a port with no gate", std::nullopt, lanes::EngineClaim::whole_port(), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedLane lane{.replies = {{200, openai_reply("Fine.")}}};
    Harness h;
    GatedLane g;
    const uint16_t guarded = c.other_port ? dead_port() : lane.server.port();
    h.reach.gated = {&g.gates, guarded};
    std::optional<lanes::EngineTurn> other = g.gate(guarded)->try_acquire(c.held);
    ASSERT_TRUE(other);
    json body = base_body();
    if (c.id_slot) body["id_slot"] = *c.id_slot;
    CallOnThread call(h.reach, {.url = lane.server.url("/v1/chat/completions"), .body = body});
    if (c.waits) {
      std::this_thread::sleep_for(300ms);
      EXPECT_EQ(lane.server.request_count(), 0u);
      other.reset();
    }
    call.join();
    ASSERT_TRUE(call.answer);
    EXPECT_TRUE(call.answer->has_value());
    EXPECT_EQ(lane.server.request_count(), 1u);
  }
}

TEST(AnswerWithLocalLlamaTurn, TheWaitEndsAtTheTimeLimitOrWhenTheCallerLeavesUnlessItWaitsAsAChatTurn) {
  struct Case {
    const char* name;
    TurnWait wait;
    bool caller_leaves;
    bool answered;  // the holder lets go after 1.5 s, past the 1 s time limit
  };
  const std::vector<Case> cases = {
      {"a side read keeps its time limit", TurnWait::within_time_limit, false, false},
      {"a chat-turn wait outlasts the time limit", TurnWait::like_chat_turn, false, true},
      {"a caller that leaves stops waiting", TurnWait::like_chat_turn, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedLane lane{.replies = {{200, openai_reply("Late.")}}};
    Harness h;
    GatedLane g;
    const uint16_t port = lane.server.port();
    h.reach.gated = {&g.gates, port};
    std::optional<lanes::EngineTurn> other = g.gate(port)->try_acquire(lanes::EngineClaim::whole_port());
    std::atomic<bool> left{false};
    DirectRequest request{.url = lane.server.url("/v1/chat/completions"), .body = base_body(), .attempts = 2};
    request.timeout = 1s;
    request.turn_wait = c.wait;
    request.gone = [&left] { return left.load(); };
    CallOnThread call(h.reach, request);
    if (c.caller_leaves) {
      std::this_thread::sleep_for(300ms);
      left = true;
    }
    std::this_thread::sleep_for(1500ms);
    if (!c.answered) {
      EXPECT_EQ(g.gate(port)->waiting(), 0u) << "a wait that ended kept its place";
    }
    other.reset();
    call.join();
    ASSERT_TRUE(call.answer);
    EXPECT_EQ(call.answer->has_value(), c.answered);
    EXPECT_EQ(lane.server.request_count(), c.answered ? 1u : 0u);
    if (!c.answered) {
      EXPECT_NE(call.answer->error().message.find("stayed busy"), std::string::npos) << call.answer->error().message;
    }
    EXPECT_EQ(g.gate(port)->holding() + g.gate(port)->waiting(), 0u);
  }
}

}  // namespace
}  // namespace sivo::chat
