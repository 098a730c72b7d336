// What a chat message asks to watch: a video site's link, a stream or a video file's link, or a
// title said in words; and the message the model answers from the watch.
#include "chat/turn/video_watch_turn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "chat/turn/video_watch_services.h"
#include "core/log.h"
#include "core/testing/run_awaitable.h"
#include "core/testing/stub_http_server.h"
#include "lanes/engine_turn_gate.h"
#include "lanes/lane_runtime_state.h"
#include "server/testing/server_fixtures.h"

namespace sivo::chat {
namespace {

TEST(VideoWatchTurn, WhatTheMessageAsksToWatch) {
  struct Case {
    const char* message;
    std::optional<std::string> source;
    bool is_address = false;
  };
  const std::vector<Case> cases{
      {"what happens in https://youtu.be/abc123?", "https://youtu.be/abc123", true},
      {"watch https://www.youtube.com/watch?v=xyz), please", "https://www.youtube.com/watch?v=xyz", true},
      {"summarise http://192.0.2.10/clips/talk.MP4.", "http://192.0.2.10/clips/talk.MP4", true},
      {"is this stream live: https://cdn.example/live/index.m3u8", "https://cdn.example/live/index.m3u8", true},
      // A page that is no video is not watched.
      {"read https://example.com/article.html for me", std::nullopt},
      {"what is a .mp4 file", std::nullopt},
      // Without a link: a title said in words, a quoted one, a derived one.
      {"on youtube.com/watch find the video called Ocean Waves at Night - and tell me what happens",
       "Ocean Waves at Night", false},
      {"vimeo.com/ has \u201cThe Long Road Home\u201d, what is it about", "The Long Road Home", false},
      {"Could you please watch Big Buck Bunny trailer on vimeo.com/ and tell me", "Big Buck Bunny trailer on vimeo",
       false},
      // A derived title of one word, or one as vague as "the video", is not watched.
      {"watch youtu.be/", std::nullopt},
      {"watch that video on tiktok.com/ and tell me", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto found = video_watch_source(c.message);
    ASSERT_EQ(found.has_value(), c.source.has_value()) << c.message;
    if (!found) continue;
    EXPECT_EQ(found->source, *c.source) << c.message;
    EXPECT_EQ(found->is_address, c.is_address) << c.message;
  }
}

TEST(VideoWatchTurn, TheModelAnswersFromTheRecordOrFromWhyNot) {
  const std::string seen = watched_video_message("https://v/a.mp4", true, "I watched a.mp4: a dog runs.",
                                                 "what happens?", "10:00");
  EXPECT_NE(seen.find("I watched a.mp4: a dog runs."), std::string::npos);
  EXPECT_NE(seen.find("this is your record of the video, not the video itself"), std::string::npos);
  EXPECT_TRUE(seen.ends_with("you just watched this one. Give no model name, number, speed or recommendation "
                             "that the record does not contain, and where the record is unclear say so rather "
                             "than settling it. Their message: what happens?"))
      << seen;
  const std::string failed =
      watched_video_message("https://v/a.mp4", false, "the address is refused", "what happens?", "10:00");
  EXPECT_NE(failed.find("the address is refused"), std::string::npos);
  EXPECT_NE(failed.find("Tell them plainly that you could not fetch it"), std::string::npos);
  EXPECT_TRUE(failed.ends_with("Their message: what happens?"));
}

// The frames request the vision lane reads, and what its answer gives the watch.
TEST(VideoWatchTurn, TheFramesAreAskedForInOrderAndTheAnswerIsRead) {
  const nlohmann::json titled = video_frames_request_body({"ab", "xyz"}, "Sea Walk");
  EXPECT_EQ(titled.at("model"), "vl");
  EXPECT_EQ(titled.at("max_tokens"), 320);
  EXPECT_DOUBLE_EQ(titled.at("temperature").get<double>(), 0.3);
  ASSERT_EQ(titled.at("messages").size(), 1u);
  EXPECT_EQ(titled.at("messages")[0].at("role"), "user");
  const nlohmann::json& parts = titled.at("messages")[0].at("content");
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].at("type"), "text");
  EXPECT_EQ(parts[0].at("text"),
            "These are 2 frames sampled in order from a video titled \"Sea Walk\". Describe what happens in the "
            "video across these frames \u2014 the scene, the subjects, the actions, and any visible text \u2014 in "
            "3-5 sentences. Speak as though you watched it.");
  EXPECT_EQ(parts[1].at("type"), "image_url");
  EXPECT_EQ(parts[1].at("image_url").at("url"), "data:image/jpeg;base64,YWI=");
  EXPECT_EQ(parts[2].at("image_url").at("url"), "data:image/jpeg;base64,eHl6");
  const std::string untitled =
      video_frames_request_body({"ab"}, "").at("messages")[0].at("content")[0].at("text").get<std::string>();
  EXPECT_TRUE(untitled.starts_with("These are 1 frames sampled in order from a video. Describe")) << untitled;

  struct Case {
    const char* body;
    const char* description;  // empty: a failure
    const char* failure_start;
  };
  const std::vector<Case> cases{
      {R"({"choices":[{"message":{"content":"  A dog runs on a beach.\n"}}]})", "A dog runs on a beach.", ""},
      {R"({"choices":[{"message":{"content":"   "}}]})", "", "the vision lane returned an empty description"},
      {R"({"choices":[]})", "", "the vision lane returned an empty description"},
      {"<html>busy</html>", "", "vision response was not valid JSON: "},
  };
  for (const Case& c : cases) {
    const Result<std::string> read = video_description_from_reply(c.body);
    if (*c.description) {
      ASSERT_TRUE(read) << c.body;
      EXPECT_EQ(*read, c.description);
      continue;
    }
    ASSERT_FALSE(read) << c.body;
    EXPECT_TRUE(read.error().message.starts_with(c.failure_start)) << read.error().message;
    // A refused parse names its reason after the prefix.
    if (std::string_view(c.failure_start).ends_with(": ")) {
      EXPECT_GT(read.error().message.size(), std::string_view(c.failure_start).size());
    }
  }
}

// The skill is distilled on the operator's lane, here the main lane, only in its turn on the engine:
// while other work holds the engine past the request's limit nothing is sent and the failure says
// why, and once the engine is free the lane's skill comes back.
TEST(VideoWatchTurn, TheSkillDistillWaitsItsTurnOnTheMainLane) {
  const std::string skill = "---\nname: tidy\n---\n1. tidy";
  std::atomic<int> asked{0};
  sivo::testing::StubHttpServer lane([&](const sivo::testing::StubRequest&, sivo::testing::StubConnection& conn) {
    asked.fetch_add(1);
    const nlohmann::json reply = {{"choices", {{{"message", {{"content", skill}}}}}}};
    conn.send_response(200, "application/json", reply.dump());
  });
  server::testing::TempDir dir;
  auto state = server::testing::make_state(server::testing::open_db(dir.file("c.db")));
  state->lanes->ports.main = lane.port();
  state->lanes->ports.operator_lane = lane.port();
  const nlohmann::json body = {{"messages", nlohmann::json::array({{{"role", "user"}, {"content", "video"}}})}};
  lanes::EngineTurnGate& gate = *state->lanes->turn_gates.gate(lane.port());
  {
    const std::optional<lanes::EngineTurn> busy = gate.try_acquire(lanes::EngineClaim::whole_port());
    ASSERT_TRUE(busy && busy->held());
    log::Capture capture;
    const Result<std::string> got = sivo::testing::run_awaitable(
        distil_skill_on_operator_lane(*state, body, std::chrono::milliseconds(30)));
    const std::string failure =
        "the model lane on port " + std::to_string(lane.port()) + " gave no turn within 30 ms";
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "skill-distill request failed: " + failure);
    EXPECT_TRUE(capture.contains("[learn_skill] " + failure));
    EXPECT_EQ(asked.load(), 0) << "no prompt reaches an engine that is taken";
  }
  const Result<std::string> got = sivo::testing::run_awaitable(distil_skill_on_operator_lane(*state, body));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, skill);
  EXPECT_EQ(asked.load(), 1);
  EXPECT_EQ(gate.holding(), 0u) << "the turn is given back once the answer is read";
}

}  // namespace
}  // namespace sivo::chat
