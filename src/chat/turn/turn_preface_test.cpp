// The turn preface against a scripted loopback lane: the request it sends, the speed gate, the
// sentence clean-up and cut, the echo test, and each failure's single log line.
#include "chat/turn/turn_preface.h"

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/testing/stub_http_server.h"
#include "lanes/engine_client.h"
#include "lanes/lane_api_keys.h"

namespace sivo::chat {
namespace {

using nlohmann::json;
using sivo::testing::StubConnection;
using sivo::testing::StubHttpServer;
using sivo::testing::StubRequest;

class TurnPrefaceTest : public ::testing::Test {
 protected:
  ManualClock clock;
  ChatTurnState turns{clock};
  HttpClient client;
  std::mutex mutex;
  int status = 200;
  std::string answer;
  StubHttpServer lane{[this](const StubRequest&, StubConnection& c) {
    std::lock_guard lock(mutex);
    c.send_response(status, "application/json", answer);
  }};
  json messages = json::array({json{{"role", "system"}, {"content", "be kind"}},
                               json{{"role", "assistant"}, {"content", "Earlier reply here."}},
                               json{{"role", "user"}, {"content", "Please plan my week in detail."}}});

  void lane_says(std::string content, double prompt_speed = 250.4, int http_status = 200) {
    std::lock_guard lock(mutex);
    status = http_status;
    answer = json{{"choices", json::array({json{{"message", json{{"content", content}}}}})},
                  {"timings", json{{"prompt_per_second", prompt_speed}}}}
                 .dump();
  }
  TurnPreface run(int64_t cid = 7, uint32_t slots = 4) {
    // The lane's key as the node hands it over: the engine client's headers for the lane's port.
    lanes::LaneApiKeys keys;
    keys.set(lane.port(), "k3y");
    const std::string url = lane.url("/v1/chat/completions");
    PrefaceRequest request{url, lanes::lane_auth_headers_for_url(&keys, url), &messages, "tiny", cid, slots};
    return generate_turn_preface(turns, client, request);
  }
};

TEST_F(TurnPrefaceTest, AsksForOneShortSentenceAndReturnsItWithTheSpeed) {
  lane_says("<think>hmm</think>  I'll sketch a day-by-day plan first.  ");
  const TurnPreface got = run();
  EXPECT_EQ(got.sentence, "I'll sketch a day-by-day plan first.");
  EXPECT_EQ(got.prompt_speed, 250u);

  ASSERT_EQ(lane.requests().size(), 1u);
  const StubRequest sent = lane.requests()[0];
  EXPECT_EQ(sent.target, "/v1/chat/completions");
  EXPECT_EQ(sent.header("authorization"), "Bearer k3y");
  const json body = json::parse(sent.body);
  EXPECT_EQ(body["model"], "tiny");
  EXPECT_EQ(body["stream"], false);
  EXPECT_EQ(body["temperature"], 0.2);
  EXPECT_EQ(body["max_tokens"], 28);
  EXPECT_EQ(body["chat_template_kwargs"], (json{{"enable_thinking", false}}));
  EXPECT_EQ(body["id_slot"], 7 % 3);
  EXPECT_EQ(body["messages"][0], messages[0]);
  EXPECT_EQ(body["messages"][2]["content"], preface_instruction("Please plan my week in detail."));
}

TEST_F(TurnPrefaceTest, InstructionCutsTheMessageAt480Characters) {
  const std::string suffix =
      "\n\n(In ONE short sentence, say what you are about to do with this. Do not answer it yet.)";
  EXPECT_EQ(preface_instruction(std::string(480, 'a')), std::string(480, 'a') + suffix);
  EXPECT_EQ(preface_instruction(std::string(500, 'a')), std::string(480, 'a') + " …" + suffix);
  EXPECT_EQ(preface_instruction(std::string(481, 'a')), std::string(480, 'a') + " …" + suffix);
}

TEST_F(TurnPrefaceTest, SlowLaneGetsNoRequest) {
  lane_says("Planning now.");
  turns.measured_prompt_speed = 79;
  EXPECT_FALSE(run().sentence.has_value());
  EXPECT_TRUE(lane.requests().empty());
  turns.measured_prompt_speed = 80;
  EXPECT_TRUE(run().sentence.has_value());
  EXPECT_EQ(lane.requests().size(), 1u);
}

TEST_F(TurnPrefaceTest, UnusableAnswersGiveNoSentenceAndOneLine) {
  struct Case {
    const char* name;
    std::string content;
    int status;
    std::string line;  // empty: no line
  };
  const Case cases[] = {
      {"only a think block", "<think>all hidden</think>", 200, "[PreRead] empty thought after "},
      {"echo of the user", "  PLEASE PLAN MY WEEK IN DETAIL.  ", 200,
       "[PreRead] discarded an echo instead of a thought"},
      {"echo of the last reply", "earlier reply here.", 200,
       "[PreRead] discarded an echo instead of a thought"},
      {"server error", "x", 503, "[PreRead] lane answered 503 after "},
  };
  for (const Case& c : cases) {
    lane_says(c.content, 300, c.status);
    log::Capture capture;
    EXPECT_FALSE(run().sentence.has_value()) << c.name;
    EXPECT_TRUE(capture.contains(log::Stream::out, c.line)) << c.name;
    EXPECT_EQ(capture.lines().size(), 1u) << c.name;
  }
  {
    std::lock_guard lock(mutex);
    answer = "not json";
    status = 200;
  }
  EXPECT_FALSE(run().sentence.has_value());
  lane.stop();
  log::Capture capture;
  EXPECT_FALSE(run().sentence.has_value());
  EXPECT_TRUE(capture.contains(log::Stream::out, "[PreRead] lane error after "));
}

TEST_F(TurnPrefaceTest, SpeedAtOrBelowOneIsNotAMeasurement) {
  lane_says("Working on it.", 0.5);
  const TurnPreface got = run();
  EXPECT_EQ(got.prompt_speed, 0u);
  note_preface_prompt_speed(turns, got.prompt_speed);
  EXPECT_EQ(turns.measured_prompt_speed.load(), kInitialPromptSpeed);
  note_preface_prompt_speed(turns, 95);
  EXPECT_EQ(turns.measured_prompt_speed.load(), 95u);
}

TEST_F(TurnPrefaceTest, NoUserMessageMeansNoRequest) {
  messages = json::array({json{{"role", "system"}, {"content", "x"}}});
  EXPECT_FALSE(run().sentence.has_value());
  EXPECT_TRUE(lane.requests().empty());
}

}  // namespace
}  // namespace sivo::chat
