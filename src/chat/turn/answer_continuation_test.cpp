// Continuation of a cut-off answer (the shape rule at 239 and 240 characters, the finish reason,
// the third continuation as the last), the continuation call against a stand-in lane on a real
// socket (chat lane and Ollama forms), the retry of an unusable answer (answered, unusable twice,
// failed) and the low-content nudges; and the turn the chat lane's non-streamed calls take on its
// engine.
#include "chat/turn/answer_continuation.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "chat/turn/answer_recovery.h"
#include "chat/turn/chat_lane_completion.h"
#include "chat/turn/local_lane_services.h"
#include "chat/turn/testing/scripted_lane.h"
#include "chat/turn/testing/turn_fixtures.h"
#include "core/http_client.h"
#include "core/log.h"

namespace sivo::chat {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

TEST(AnswerContinuationTest, CutOffByFinishReasonOrByShape) {
  const std::string open239(239, 'a');
  const std::string open240(240, 'a');
  struct Case {
    std::string answer;
    std::optional<bool> length;
    bool cut;
  };
  const Case cases[] = {
      {open239, std::nullopt, false},
      {open240, std::nullopt, true},
      {open240 + ".", std::nullopt, false},
      {open240 + "?", std::nullopt, false},
      {open240 + "]", std::nullopt, false},
      {open240 + "\n```", std::nullopt, false},
      {open240 + "</", std::nullopt, false},
      {open240 + "<br/>", std::nullopt, false},
      {open240 + "   ", std::nullopt, true},  // trailing blanks do not hide the open end
      {"short", true, true},                  // the engine said it hit the limit
      {open240, false, false},                // the engine said it stopped
      {"", std::nullopt, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(answer_was_cut_off(c.answer, c.length), c.cut)
        << c.answer.size() << " " << c.answer.substr(238);
}

struct ContinuationRun {
  std::vector<nlohmann::ordered_json> events;
  std::vector<json> asked;
  uint32_t count = 0;
};

ContinuationRun run_continuation(ContinuationInputs in, std::string& answer,
                                 std::vector<std::optional<ContinuationReply>> replies) {
  ContinuationRun run;
  const ContinuationCall call =
      [&run, replies](json messages) -> asio::awaitable<std::optional<ContinuationReply>> {
    run.asked.push_back(messages);
    co_return run.asked.size() <= replies.size() ? replies[run.asked.size() - 1] : std::nullopt;
  };
  const ContinuationEventSend send = [&run](const nlohmann::ordered_json& e) -> asio::awaitable<bool> {
    run.events.push_back(e);
    co_return true;
  };
  run.count = testing::run_awaitable(continue_cut_answer(in, answer, call, send));
  return run;
}

TEST(AnswerContinuationTest, ContinuesAtMostThreeTimes) {
  ContinuationInputs in;
  in.request_messages = {json{{"role", "user"}, {"content", "write a long story"}}};
  in.finish_was_length = true;
  std::string answer = "Once upon a time";
  const ContinuationRun run = run_continuation(
      in, answer, {ContinuationReply{" there was", true}, std::nullopt, ContinuationReply{" a fox", true}});
  EXPECT_EQ(run.count, 3u);
  EXPECT_EQ(answer, "Once upon a time there was a fox");
  ASSERT_EQ(run.asked.size(), 3u);
  EXPECT_EQ(run.asked[0][1], (json{{"role", "assistant"}, {"content", "Once upon a time"}}));
  EXPECT_EQ(run.asked[0][2], (json{{"role", "user"}, {"content", "Continue from where you stopped."}}));
  EXPECT_EQ(run.asked[2][1]["content"], "Once upon a time there was");
  std::vector<std::string> infos;
  for (const auto& e : run.events)
    if (e["type"] == "info") infos.push_back(e["content"]);
  EXPECT_EQ(infos,
            (std::vector<std::string>{"Continuing... (1/3)", "Continuing... (2/3)", "Continuing... (3/3)"}));

  // A continuation that ends normally stops the loop; a repeat stop never continues.
  std::string second = "Once upon a time";
  EXPECT_EQ(run_continuation(in, second, {ContinuationReply{" the end.", false}}).count, 1u);
  EXPECT_EQ(second, "Once upon a time the end.");
  in.repetition_stopped = true;
  std::string looped = "Once upon a time";
  EXPECT_EQ(run_continuation(in, looped, {}).count, 0u);
}

TEST(AnswerContinuationTest, LaneCallReadsTheChatLaneAndOllamaForms) {
  testing::ScriptedLane lane;
  LocalLaneServices services;
  HttpClient client;
  services.http = &client;
  services.main_lane_port = lane.server.port();
  lane.scripts.push_back([](sivo::testing::StubConnection& c) {
    c.send_response(
        200, "application/json",
        R"({"choices":[{"message":{"content":"<think>x</think> and more"},"finish_reason":"length"}]})");
  });
  const ContinuationCall call = lane_continuation_call(services, "tiny.gguf", "local-stream:1", 512);
  const std::optional<ContinuationReply> reply =
      testing::run_awaitable(call(json::array({json{{"role", "user"}, {"content", "go"}}})));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->text, " and more");
  EXPECT_EQ(reply->finish_was_length, true);
  ASSERT_EQ(lane.bodies.size(), 1u);
  EXPECT_EQ(lane.bodies[0]["temperature"], 0.3);
  EXPECT_EQ(lane.bodies[0]["max_tokens"], 512);
  EXPECT_EQ(lane.bodies[0]["stream"], false);
  EXPECT_FALSE(lane.bodies[0].contains("id_slot")) << "no conversation, no slot";

  // An Ollama answer is read at its own place; the base address maps the Ollama port here.
  sivo::testing::StubHttpServer ollama(
      [](const sivo::testing::StubRequest& request, sivo::testing::StubConnection& c) {
        c.send_response(request.target == "/api/chat" ? 200 : 404, "application/json",
                        R"({"message":{"content":"more words"},"done":true})");
      });
  services.base_url = [&ollama](uint16_t port) {
    return port == 11435 ? "http://127.0.0.1:" + std::to_string(ollama.port())
                         : std::string("http://127.0.0.1:1");
  };
  const ContinuationCall on_ollama =
      lane_continuation_call(services, "qwen3:0.6b", "local-stream:11435", 512);
  const std::optional<ContinuationReply> more = testing::run_awaitable(on_ollama(json::array()));
  ASSERT_TRUE(more.has_value());
  EXPECT_EQ(more->text, "more words");
  EXPECT_EQ(more->finish_was_length, std::nullopt);
}

TEST(AnswerContinuationTest, UnusableAnswerIsRetriedOnceOnTheChatLane) {
  EXPECT_TRUE(answer_is_unusable(""));
  EXPECT_TRUE(answer_is_unusable("!!"));
  EXPECT_TRUE(answer_is_unusable("<think>plan"));
  EXPECT_FALSE(answer_is_unusable("ok"));

  testing::ScriptedLane lane;
  LocalLaneServices services;
  HttpClient client;
  services.http = &client;
  services.main_lane_port = lane.server.port();
  const auto answer_with = [](std::string content) {
    return [content](sivo::testing::StubConnection& c) {
      c.send_response(200, "application/json",
                      json{{"choices", {{{"message", {{"content", content}}}}}}}.dump());
    };
  };
  lane.scripts.push_back(answer_with("<think>hm</think>Paris."));
  lane.scripts.push_back(answer_with("!!"));
  const RetryCall call = lane_retry_call(services, "tiny.gguf");
  const std::vector<json> messages{json{{"role", "user"}, {"content", "capital of France?"}}};

  log::Capture capture;
  EXPECT_EQ(testing::run_awaitable(retry_unusable_answer(messages, call)),
            std::optional<std::string>("Paris."));
  ASSERT_EQ(lane.bodies.size(), 1u);
  EXPECT_EQ(lane.bodies[0]["max_tokens"], 700);
  EXPECT_EQ(lane.bodies[0]["temperature"], 0.3);
  EXPECT_EQ(lane.bodies[0]["chat_template_kwargs"]["enable_thinking"], false);
  EXPECT_EQ(lane.bodies[0]["messages"], json(messages));
  EXPECT_TRUE(
      capture.contains("[Chat] the model returned nothing usable once; the retry answered (6 chars)"));

  // Unusable again: nothing, and the failure is said.
  EXPECT_EQ(testing::run_awaitable(retry_unusable_answer(messages, call)), std::nullopt);
  // No lane at all.
  services.main_lane_port = 1;
  EXPECT_EQ(testing::run_awaitable(retry_unusable_answer(messages, lane_retry_call(services, "tiny.gguf"))),
            std::nullopt);
  EXPECT_TRUE(capture.contains("[Chat] the model returned nothing usable and the retry failed ("));
}

TEST(AnswerContinuationTest, OverflowLookingAnswerCompactsTheHistory) {
  const std::pair<const char*, bool> cases[] = {
      {"Error: Maximum context length is 4096 tokens", true},
      {"the TOKEN LIMIT was reached", true},
      {"context length exceeded", true},
      {"Too many tokens in the request", true},
      {"The context of this question is history.", false},
  };
  for (const auto& [answer, overflow] : cases) EXPECT_EQ(answer_reports_overflow(answer), overflow) << answer;

  // Forty long exchanges in a 4096-token window: the oldest go, the system message and the newest
  // message stay.
  std::vector<json> history{json{{"role", "system"}, {"content", "sys"}}};
  for (int i = 0; i < 40; ++i) {
    history.push_back(
        json{{"role", "user"}, {"content", "question " + std::to_string(i) + " " + std::string(400, 'q')}});
    history.push_back(json{{"role", "assistant"},
                           {"content", "answer " + std::to_string(i) + " " + std::string(400, 'a')}});
  }
  const json newest = history.back();
  log::Capture capture;
  EXPECT_TRUE(compact_history_after_overflow("tiny.gguf", history, 4096));
  EXPECT_LT(history.size(), 81u);
  EXPECT_EQ(history.front()["role"], "system");
  EXPECT_EQ(history.back(), newest);
  EXPECT_TRUE(capture.contains("[HistoryCut] overflow-compact firing: len=81 (reply looked like overflow)"));

  // With the conversation's record, what the compaction left out is on record, and replaying its
  // markers onto the full history gives the compacted list again.
  std::vector<json> full{json{{"role", "system"}, {"content", "sys"}}};
  for (int i = 0; i < 40; ++i) {
    full.push_back(
        json{{"role", "user"}, {"content", "question " + std::to_string(i) + " " + std::string(400, 'q')}});
    full.push_back(json{{"role", "assistant"},
                        {"content", "answer " + std::to_string(i) + " " + std::string(400, 'a')}});
  }
  std::vector<json> compacted = full;
  context::CompactionRecord record;
  EXPECT_TRUE(compact_history_after_overflow("tiny.gguf", compacted, 4096, &record));
  EXPECT_FALSE(record.markers.empty());
  std::vector<json> reloaded = full;
  EXPECT_TRUE(context::replay_compaction_markers(reloaded, record.markers).applied);
  EXPECT_EQ(reloaded.size(), compacted.size());
  EXPECT_EQ(reloaded.back(), compacted.back());

  // A short history that already fits is left as it is.
  std::vector<json> small{json{{"role", "user"}, {"content", "hi"}}};
  EXPECT_FALSE(compact_history_after_overflow("tiny.gguf", small, 8192));
  EXPECT_EQ(small.size(), 1u);
}

TEST(AnswerContinuationTest, ShortAnswersLeaveANudge) {
  std::deque<uint64_t> recent;
  EXPECT_EQ(low_content_nudge(recent, 80, false), std::nullopt);
  EXPECT_EQ(low_content_nudge(recent, 80, false), std::nullopt);
  EXPECT_EQ(low_content_nudge(recent, 80, false), std::string(kLittleProgressNudge));

  std::deque<uint64_t> five;
  for (int i = 0; i < 4; ++i) low_content_nudge(five, 40, false);
  EXPECT_EQ(low_content_nudge(five, 40, false), std::string(kStuckNudge));
  EXPECT_EQ(five.size(), 5u);
  low_content_nudge(five, 40, false);
  EXPECT_EQ(five.size(), 5u);  // the oldest dropped

  // An exact-form request never counts as short.
  std::deque<uint64_t> exact{80, 80};
  EXPECT_EQ(low_content_nudge(exact, 3, true), std::nullopt);
  std::deque<uint64_t> mixed{80, 500};
  EXPECT_EQ(low_content_nudge(mixed, 80, false), std::nullopt);
}

// The chat turn's non-streamed calls on the chat lane (the continuation, the repair and fact
// wording call, the recovery) each take their turn on the lane's engine: none reaches the lane
// while other work holds it, and each gives its turn back after an answer or an error reply.
TEST(ChatLaneCallsTurn, EachCallWaitsForTheEngineAndGivesItsTurnBack) {
  using Ask = std::function<bool(const LocalLaneServices&)>;
  const json messages = json::array({json{{"role", "user"}, {"content", "go"}}});
  const Ask continuation = [&](const LocalLaneServices& lane) {
    const ContinuationCall call = lane_continuation_call(lane, "tiny.gguf", "local-stream:1", 64);
    return testing::run_awaitable(call(messages)).has_value();
  };
  const Ask completion = [&](const LocalLaneServices& lane) {
    const LaneCall call = lane_completion_call(lane, "tiny.gguf", 0.2, std::chrono::seconds(20), true);
    return testing::run_awaitable(call(messages, 64)).has_value();
  };
  const Ask recovery = [&](const LocalLaneServices& lane) {
    const RecoveryCall call = lane_recovery_call(lane, "tiny.gguf", lane.main_lane_port, 0.3);
    std::string failure;
    return testing::run_awaitable(call(messages, 64, std::chrono::seconds(20), failure)).has_value();
  };
  struct Case {
    const char* name;
    const Ask* ask;
    int status;
  };
  const std::vector<Case> cases = {
      {"continuation, answered", &continuation, 200}, {"continuation, refused", &continuation, 500},
      {"completion, answered", &completion, 200},     {"completion, refused", &completion, 500},
      {"recovery, answered", &recovery, 200},         {"recovery, refused", &recovery, 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScriptedLane lane;
    lane.scripts.push_back([status = c.status](sivo::testing::StubConnection& conn) {
      conn.send_response(
          status, "application/json",
          status == 200 ? R"({"choices":[{"message":{"content":"words"}}]})" : R"({"error":"x"})");
    });
    LocalLaneServices services;
    HttpClient client;
    services.http = &client;
    services.main_lane_port = lane.server.port();
    const auto gate = services.turn_gates->gate(lane.server.port());
    std::optional<lanes::EngineTurn> other = gate->try_acquire(lanes::EngineClaim::whole_port());
    ASSERT_TRUE(other);
    std::optional<bool> answered;
    std::thread caller([&] { answered = (*c.ask)(services); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(lane.completions(), 0u) << "the call reached a busy engine";
    EXPECT_EQ(gate->waiting(), 1u);
    other.reset();
    caller.join();
    EXPECT_EQ(lane.completions(), 1u);
    ASSERT_TRUE(answered);
    EXPECT_EQ(*answered, c.status == 200);
    EXPECT_EQ(gate->holding() + gate->waiting(), 0u) << "the call kept its turn";
  }
}

// A conversation's continuation on the chat lane is pinned to the conversation's slot (cid 5 of
// three conversation slots: slot 2): it runs while another conversation answers on another slot,
// and waits only while its own slot is busy. Left unpinned it would take the whole engine, and so
// wait for every other conversation's answer and hold the next ones back while it runs.
TEST(ChatLaneCallsTurn, AConversationsContinuationTakesOnlyItsOwnSlot) {
  struct Case {
    const char* name;
    int32_t busy_slot;
    bool waits;
  };
  const std::vector<Case> cases = {
      {"another conversation answers on slot 0", 0, false},
      {"the decision slot is busy", 3, false},
      {"its own slot is busy", 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScriptedLane lane;
    lane.scripts.push_back([](sivo::testing::StubConnection& conn) {
      conn.send_response(200, "application/json", R"({"choices":[{"message":{"content":"more"}}]})");
    });
    LocalLaneServices services;
    HttpClient client;
    services.http = &client;
    services.main_lane_port = lane.server.port();
    const auto gate = services.turn_gates->gate(lane.server.port());
    std::optional<lanes::EngineTurn> busy = gate->try_acquire(lanes::EngineClaim::of_slot(c.busy_slot));
    ASSERT_TRUE(busy);
    const ContinuationCall call = lane_continuation_call(
        services, "tiny.gguf", "local-stream:1", 64, ContinuationSlot{.conversation_id = 5, .slot_count = 4});
    std::optional<bool> answered;
    std::thread caller([&] {
      answered =
          testing::run_awaitable(call(json::array({json{{"role", "user"}, {"content", "go"}}}))).has_value();
    });
    if (c.waits) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      EXPECT_EQ(lane.completions(), 0u) << "the continuation reached a slot that was busy";
    } else {
      for (int i = 0; i < 500 && lane.completions() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      EXPECT_EQ(lane.completions(), 1u) << "the continuation waited for a slot it does not use";
    }
    busy.reset();
    caller.join();
    ASSERT_EQ(lane.completions(), 1u);
    EXPECT_EQ(answered, true);
    EXPECT_EQ(lane.bodies[0].value("id_slot", -1), 2);
    EXPECT_EQ(gate->holding() + gate->waiting(), 0u);
  }
}

TEST(ChatLaneCallsTurn, AContinuationOnOllamaNeverWaitsForTheChatLane) {
  sivo::testing::StubHttpServer ollama(
      [](const sivo::testing::StubRequest&, sivo::testing::StubConnection& c) {
        c.send_response(200, "application/json", R"({"message":{"content":"more words"},"done":true})");
      });
  LocalLaneServices services;
  HttpClient client;
  services.http = &client;
  services.main_lane_port = 18080;
  services.base_url = [&ollama](uint16_t) { return "http://127.0.0.1:" + std::to_string(ollama.port()); };
  const auto held = services.turn_gates->gate(18080)->try_acquire(lanes::EngineClaim::whole_port());
  ASSERT_TRUE(held);
  const ContinuationCall call = lane_continuation_call(services, "qwen3:0.6b", "local-stream:11435", 64);
  const std::optional<ContinuationReply> reply = testing::run_awaitable(call(json::array()));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->text, "more words");
}

}  // namespace
}  // namespace sivo::chat
