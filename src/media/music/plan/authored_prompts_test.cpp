#include "media/music/plan/authored_prompts.h"

#include <gtest/gtest.h>

namespace sivo::media::music {
namespace {

using nlohmann::json;

json shot(std::string direction, std::string lyric, std::string transition = "hard_cut",
          bool identity = true) {
  return json{{"visual_direction", std::move(direction)},
              {"lyric", std::move(lyric)},
              {"transition", std::move(transition)},
              {"identity_required", identity}};
}

TEST(AuthoredPrompts, RepeatedActionsBecomeConsequenceInsertAndReactionShots) {
  json shots = json::array();
  for (const char* lyric : {"one", "two", "three", "four", "five"})
    shots.push_back(shot("A dancer spins in rain", lyric));
  author_shot_prompts(shots);
  EXPECT_EQ(shots[0]["visual_direction"], "A dancer spins in rain");
  EXPECT_EQ(shots[0]["identity_required"], true);
  EXPECT_TRUE(shots[1]["visual_direction"].get<std::string>().starts_with(
      "A wide environmental consequence shot visualising this lyric without repeating its initiating action: "
      "two."));
  EXPECT_TRUE(shots[2]["visual_direction"].get<std::string>().starts_with(
      "A tactile cinematic macro insert visualising this lyric through one meaningful material, object, "
      "light "
      "pattern or particle transformation: three."));
  EXPECT_TRUE(shots[3]["visual_direction"].get<std::string>().starts_with(
      "An ensemble or environment reaction tableau visualising the completed transformation in this lyric: "
      "four."));
  EXPECT_EQ(shots[4]["visual_direction"], "A dancer spins in rain");
  for (size_t i = 1; i < 5; ++i) EXPECT_EQ(shots[i]["identity_required"], false) << i;
  // The performer shot carries the identity clause and the lyric; its camera falls back to the default.
  const std::string prompt = shots[0]["prompt"];
  EXPECT_TRUE(prompt.starts_with(
      "A dancer spins in rain. Exact lyric context: one. Exactly one recognisable supplied "
      "performer is naturally integrated"))
      << prompt;
  EXPECT_NE(
      prompt.find("Begin this authored shot immediately with purposeful motion. Camera execution for the "
                  "moving clip: smooth stabilized camera translation."),
      std::string::npos)
      << prompt;
  EXPECT_EQ(shots[0]["composition_directive"], "cinematic composition with clear depth");
}

TEST(AuthoredPrompts, BeatPrefixesShareTheirBaseAction) {
  json shots =
      json::array({shot("a lantern falls", "a", "hard_cut", false),
                   shot("Show the immediate wide environmental consequence rather than repeating the "
                        "initiating action: a lantern falls",
                        "b", "hard_cut", false),
                   shot("Show the immediate wide environmental consequence rather than repeating the "
                        "initiating action: a door opens",
                        "c", "hard_cut", false)});
  author_shot_prompts(shots);
  EXPECT_TRUE(
      shots[1]["visual_direction"].get<std::string>().starts_with("A wide environmental consequence shot"));
  EXPECT_EQ(shots[2]["visual_direction"], "a door opens");  // a first occurrence loses its prefix
}

TEST(AuthoredPrompts, GenericDirectionsBecomeLyricMetaphorScenesUnlessContinuing) {
  const std::string generic = "A tactile cinematic macro insert visualising this lyric: x";
  json shots = json::array();
  for (int i = 0; i < 6; ++i) shots.push_back(shot("direction " + std::to_string(i), "la"));
  shots.push_back(shot(generic, "I cry at Crystal lake"));  // position 6: group A, scene 3
  shots.push_back(shot(generic, "la", "Continuous", false));
  author_shot_prompts(shots);
  EXPECT_TRUE(shots[6]["visual_direction"].get<std::string>().starts_with(
      "One continuous moonlit photograph of a dark "
      "ocean swell"));
  EXPECT_EQ(shots[6]["identity_required"], false);
  EXPECT_EQ(shots[6]["composition_directive"],
            "environment-led composition with clear uninterrupted spatial depth, fully vacant architecture, "
            "visibly "
            "unoccupied furnishings and unobstructed pathways");
  EXPECT_NE(shots[6]["prompt"].get<std::string>().find("Express the lyric's meaning metaphorically"),
            std::string::npos);
  EXPECT_EQ(shots[7]["visual_direction"], generic);
  EXPECT_NE(shots[7]["prompt"].get<std::string>().find(
                "The supplied image is the exact final instant of the preceding "
                "moving window. Continue the same uninterrupted environmental take"),
            std::string::npos);
  // Run again on the stored result: the stored repeat text is generic now and becomes a scene.
  json again = json::array({shot("x", "la"), shot("x", "la")});
  author_shot_prompts(again);
  again[1]["transition"] = "hard_cut";
  author_shot_prompts(again);
  EXPECT_TRUE(
      again[1]["visual_direction"].get<std::string>().starts_with("One continuous low photograph of a broad "
                                                                  "sheet of dark river ice"));
}

TEST(AuthoredPrompts, CameraAndCompositionComeFromTheShotOrItsWords) {
  json shots =
      json::array({shot("a crane shot over hands on a rope", "instrumental", "hard_cut", false),
                   shot("a crane shot of a bridge", "x", "hard_cut", false),
                   json{{"visual_direction", "people wave"}, {"composition_directive", "performer portrait"}},
                   json::object()});
  shots[1]["motion_direction"] = "slow push";
  author_shot_prompts(shots);
  EXPECT_EQ(shots[0]["camera_directive"],
            "controlled stabilized rise above the foreground revealing the next spatial layer");
  EXPECT_EQ(shots[1]["camera_directive"], "slow push");
  EXPECT_EQ(shots[2]["composition_directive"],
            "story-led ensemble composition showing only the people explicitly directed by the visual "
            "action, without "
            "a principal performer portrait");
  EXPECT_EQ(shots[3]["visual_direction"], "cinematic lyric-directed scene");
  EXPECT_NE(shots[3]["prompt"].get<std::string>().find("This is environmental story coverage."),
            std::string::npos);
}

// A shot without a lyric is "instrumental" in its lyric clause and its repeat text; a continuing
// shot of people carries the people's continuation clause and keeps its direction however often
// the action came before.
TEST(AuthoredPrompts, AMissingLyricIsInstrumentalAndContinuingPeopleKeepTheirTake) {
  json shots = json::array({json{{"visual_direction", "a singer walks"}, {"identity_required", true}},
                            json{{"visual_direction", "a singer walks"}},
                            shot("a singer walks", "go on", "match cut", true)});
  author_shot_prompts(shots);
  EXPECT_TRUE(shots[0]["prompt"].get<std::string>().starts_with("a singer walks. Exact lyric context: instrumental."))
      << shots[0]["prompt"];
  EXPECT_TRUE(shots[1]["visual_direction"].get<std::string>().starts_with(
      "A wide environmental consequence shot visualising this lyric without repeating its initiating action: "
      "instrumental."))
      << shots[1]["visual_direction"];
  EXPECT_EQ(shots[2]["visual_direction"], "a singer walks");
  EXPECT_EQ(shots[2]["identity_required"], true);
  EXPECT_NE(shots[2]["prompt"].get<std::string>().find(
                "The supplied image is the exact final instant of the preceding moving window. Continue the same "
                "uninterrupted take with identical people, wardrobe, objects, geometry, lighting, lens, camera "
                "direction and motion vectors. Advance the existing action and camera velocity without a pose "
                "reset, new angle, reframe, fade, dissolve or establishing view."),
            std::string::npos)
      << shots[2]["prompt"];
}

}  // namespace
}  // namespace sivo::media::music
