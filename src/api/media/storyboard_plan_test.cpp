#include "api/media/storyboard_plan.h"

#include <gtest/gtest.h>

namespace sivo::api::media_routes {
namespace {

using nlohmann::json;

TEST(StoryboardPlan, DurationCountsOnlyPositiveWholeNumbers) {
  EXPECT_EQ(storyboard_duration({{"duration_seconds", 30}}), 30u);
  EXPECT_EQ(storyboard_duration({{"duration_seconds", 30.5}, {"target_duration_seconds", 40}}), std::nullopt);
  EXPECT_EQ(storyboard_duration({{"duration_seconds", 0}}), std::nullopt);
  EXPECT_EQ(storyboard_duration({{"total_duration_seconds", 12}}), 12u);
  EXPECT_EQ(storyboard_shot_count(30, 4), 8u);
  EXPECT_EQ(storyboard_shot_count(4000, 2.5), 72u);
  EXPECT_EQ(storyboard_shot_count(5, 10), 1u);
}

TEST(StoryboardPlan, GenerationDefaultsOfALongStoryboard) {
  EXPECT_EQ(storyboard_generation_defaults({{"prompt", "a lake"}, {"duration_seconds", 19}}), json::object());
  const json music = storyboard_generation_defaults(
      {{"prompt", "a quiet lake"}, {"story_mode", "Music_Video"}, {"duration_seconds", 30}});
  EXPECT_EQ(music, json({{"preset", "fast"},
                         {"transition_mode", "hard_cut"},
                         {"transition_overlap", 0.0},
                         {"clip_sec", 4},
                         {"frame_rate", 12},
                         {"sequence_frame_rate", 12},
                         {"width", 1024},
                         {"height", 576},
                         {"sequence_width", 1024},
                         {"sequence_height", 576}}));
  const json long_walk = storyboard_generation_defaults({{"prompt", "a man walking in the rain"},
                                                         {"duration_seconds", 120},
                                                         {"preset", "quality"},
                                                         {"frame_rate", 8}});
  EXPECT_FALSE(long_walk.contains("preset"));
  EXPECT_FALSE(long_walk.contains("frame_rate"));
  EXPECT_FALSE(long_walk.contains("sequence_frame_rate"));
  EXPECT_EQ(long_walk["clip_sec"], 5);
  // Walking keeps the landscape frame even though a man is named; 896 on the long side.
  EXPECT_EQ(long_walk["width"], 896);
  EXPECT_EQ(long_walk["height"], 504);
  const json portrait =
      storyboard_generation_defaults({{"prompt", "a portrait of a woman"}, {"duration_seconds", 60}});
  EXPECT_EQ(portrait["width"], 504);
  EXPECT_EQ(portrait["height"], 896);
}

TEST(StoryboardPlan, ShotsTakeTheListsOfTheScene) {
  const auto duel = plan_storyboard_shots({{"prompt", "two men in a sword fight"}}, 5);
  ASSERT_EQ(duel.size(), 5u);
  EXPECT_EQ(duel[0]["camera_directive"],
            "opening wide two-character hero shot with readable spacing and motion intent");
  EXPECT_FALSE(duel[0].contains("sequence_mode"));
  for (int i : {1, 2, 3}) EXPECT_EQ(duel[i]["sequence_mode"], "new_angle") << i;
  EXPECT_EQ(duel[4]["sequence_mode"], "scene_change");
  EXPECT_EQ(duel[4]["scene_directive"],
            "move the subject into a new position or lane while keeping the same environment logic");
  EXPECT_EQ(duel[0]["prompt"],
            "two men in a sword fight. show both lead subjects clearly with stable anatomy and readable "
            "interaction");

  const auto music = plan_storyboard_shots(
      {{"prompt", "Neon city."}, {"story_mode", "mUsIc_ViDeO"}, {"beats", {" one ", "", 3, "two", "three"}}},
      8);
  EXPECT_EQ(music[7]["camera_directive"], "rear three-quarter follow shot with clear body movement");
  EXPECT_EQ(music[3]["sequence_mode"], "scene_change");
  EXPECT_EQ(music[6]["sequence_mode"], "scene_change");
  EXPECT_EQ(music[5]["sequence_mode"], "music_video");
  EXPECT_EQ(music[0]["prompt"], "Neon city. one");
  // Three beats and more shots: the later shots take the continuity beats of the list.
  EXPECT_EQ(music[3]["prompt"], "Neon city. keep the styling and wardrobe locked while changing composition");
  EXPECT_EQ(music[4]["prompt"], "Neon city. increase shot variety without changing the hero subject");

  const auto lines = plan_storyboard_shots({{"prompt", "a lake"}, {"beats_text", "dawn\n\n  noon  \n"}}, 2);
  EXPECT_EQ(lines[1]["prompt"], "a lake. noon");
  EXPECT_EQ(lines[1]["sequence_mode"], "new_angle");
}

}  // namespace
}  // namespace sivo::api::media_routes
