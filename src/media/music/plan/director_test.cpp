#include "media/music/plan/director.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>

#include "core/http_client.h"
#include "core/testing/closed_port.h"
#include "core/testing/stub_http_server.h"
#include "lanes/engine_turn_gate.h"

namespace sivo::media::music {
namespace {

using nlohmann::json;

// A chat lane that answers each request with the next scripted assistant text (the last one
// again when the script runs out) and keeps every request body.
class ScriptedDirector {
 public:
  explicit ScriptedDirector(std::vector<std::string> answers)
      : answers_(std::move(answers)),
        server_([this](const testing::StubRequest& r, testing::StubConnection& c) {
          std::string content;
          {
            std::lock_guard lock(mutex_);
            bodies_.push_back(json::parse(r.body, nullptr, false));
            content = answers_[std::min(bodies_.size(), answers_.size()) - 1];
          }
          if (r.target != "/v1/chat/completions") {
            c.send_response(404, "application/json", "{}");
            return;
          }
          c.send_response(
              200, "application/json",
              json{{"choices", {{{"message", {{"role", "assistant"}, {"content", content}}}}}}}.dump());
        }) {}
  uint16_t port() const { return server_.port(); }
  std::vector<json> bodies() const {
    std::lock_guard lock(mutex_);
    return bodies_;
  }

 private:
  std::vector<std::string> answers_;
  mutable std::mutex mutex_;
  std::vector<json> bodies_;
  testing::StubHttpServer server_;
};

const std::vector<TimedLyric> kThreeLines = {{0.0, "first"}, {4.5, "second"}, {9.0, "third"}};

TEST(Director, ProseAndFencesAroundTheArrayAreIgnored) {
  ScriptedDirector lane(
      {"Here is my list:\n```json\n[\"a pier at dawn\", {\"shot\": \"gulls\"}, \"a shaky handheld "
       "run\"]\n```"});
  HttpClient http;
  const json cues = director_cues_from_lane(http, nullptr, lane.port(), kThreeLines, "sea film");
  ASSERT_EQ(cues.size(), 3u) << cues;
  EXPECT_EQ(cues[0], (json{{"time", 0.0}, {"visual", "a pier at dawn"}}));
  EXPECT_EQ(cues[1]["visual"], "gulls");
  EXPECT_EQ(cues[2], (json{{"time", 9.0}, {"visual", "a smooth stabilized gimbal run"}}));
  const auto bodies = lane.bodies();
  ASSERT_EQ(bodies.size(), 1u);
  const json& body = bodies[0];
  EXPECT_EQ(body["temperature"], 0.35);
  EXPECT_EQ(body["max_tokens"], 2400);
  EXPECT_EQ(body["stream"], false);
  EXPECT_EQ(body["cache_prompt"], true);
  EXPECT_FALSE(body.contains("model"));
  EXPECT_EQ(body["messages"][0]["role"], "system");
  const std::string user = body["messages"][1]["content"];
  EXPECT_TRUE(
      user.starts_with("Overall creative direction for the whole video: sea film\n\nLyric lines in order:\n"
                       "1. first\n2. second\n3. third\n\nFirst think privately"))
      << user;
  EXPECT_TRUE(user.ends_with("Return ONLY a JSON array of exactly 3 strings.")) << user;
}

TEST(Director, ShortOrUnusableAnswersAreAskedAgainThenGiveNothing) {
  {
    // A nested array counts; the first answer is one short, the second complete.
    ScriptedDirector lane({"[\"one\", \"two\"]", "[[\"one\", \"two\", {\"scene\": \"three\"}]]"});
    HttpClient http;
    EXPECT_EQ(director_cues_from_lane(http, nullptr, lane.port(), kThreeLines, "x").size(), 3u);
    EXPECT_EQ(lane.bodies().size(), 2u);
  }
  {
    // The first present member decides (a number under "shot"), and a blank string is dropped.
    ScriptedDirector lane({"[{\"shot\": 3, \"scene\": \"s\"}, \"b\", \"c\"]", "[\"a\", \"  \", \"c\"]",
                           "no array", "] backwards ["});
    HttpClient http;
    EXPECT_TRUE(director_cues_from_lane(http, nullptr, lane.port(), kThreeLines, "x").empty());
    EXPECT_EQ(lane.bodies().size(), 4u);
  }
  HttpClient http;
  testing::RefusingLoopbackPort down;
  EXPECT_TRUE(director_cues_from_lane(http, nullptr, down.port(), kThreeLines, "x").empty());
  ScriptedDirector silent({"[]"});
  EXPECT_TRUE(director_cues_from_lane(http, nullptr, silent.port(), {}, "x").empty());
  EXPECT_TRUE(silent.bodies().empty());  // no lyric lines: nothing is asked
}

// On the node's own lane each attempt first takes its turn on the engine: while other work holds the
// engine past an attempt's limit nothing is sent, and once the engine is free the answer comes.
TEST(Director, EachAttemptWaitsItsTurnOnTheEngine) {
  ScriptedDirector lane({"[\"a\", \"b\", \"c\"]"});
  HttpClient http;
  lanes::EngineTurnGates gates;
  const lanes::GatedPort gated{&gates, lane.port()};
  {
    const std::optional<lanes::EngineTurn> busy =
        gates.gate(lane.port())->try_acquire(lanes::EngineClaim::whole_port());
    ASSERT_TRUE(busy && busy->held());
    EXPECT_TRUE(director_cues_from_lane(http, nullptr, lane.port(), kThreeLines, "x",
                                        std::chrono::milliseconds(30), gated)
                    .empty());
    EXPECT_TRUE(lane.bodies().empty()) << "no prompt reaches an engine that is taken";
  }
  EXPECT_EQ(
      director_cues_from_lane(http, nullptr, lane.port(), kThreeLines, "x", std::chrono::seconds(5), gated)
          .size(),
      3u);
  EXPECT_EQ(lane.bodies().size(), 1u);
  EXPECT_EQ(gates.gate(lane.port())->holding(), 0u) << "the turn is given back once the answer is read";
}

TEST(Director, NormalisationReplacesStaticAndShakyWordingInOrder) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Shaky handheld street", "Shaky stabilized street"},
      {"SHAKY CAMERA on a roof", "smooth stabilized camera on a roof"},
      {"Locked-Off Camera holds perfectly still",
       "stabilized moving camera advances smoothly through the space"},
      {"A WIDE, STATIC hall; camera is locked on a tripod",
       "A wide, dynamically staged hall; camera moves on a stabilized deliberate dolly path"},
      {"the word 'GOOD GOD' glows in soft, warm light above a central pedestal",
       "a radiant, non-denominational column of soft warm light surrounds a central pedestal"},
      {"a single unbroken frame, shaking", "a single unbroken moving take, moving deliberately"},
  };
  for (const auto& [given, want] : cases) EXPECT_EQ(normalize_shot_text(given), want) << given;
  EXPECT_EQ(shot_description_of(json{{"visual", "  x "}}), "x");
  EXPECT_FALSE(shot_description_of(json(5)));
  EXPECT_FALSE(shot_description_of(json{{"other", "x"}}));
}

}  // namespace
}  // namespace sivo::media::music
