#include "media/music/revise/revise_shots.h"

#include <gtest/gtest.h>

#include "media/music/plan/shot_references.h"

namespace sivo::media::music {
namespace {

using nlohmann::json;

json three_shot_project() {
  return json{{"plan",
               {{"shots",
                 {{{"shot_id", "shot_001"}, {"start", 0.0}, {"end", 2.0}, {"lyric", "first light"}},
                  {{"shot_id", "shot_002"}, {"start", 2.0}, {"end", 4.0}, {"identity_required", true},
                   {"camera_directive", "slow push-in"}},
                  {{"shot_id", "shot_003"}, {"start", 4.0}, {"end", 6.0}}}}}}};
}

TEST(ReviseBody, ReadsEachKeyLenientlyAndKeepsOnlyWholeShotIndices) {
  const ReviseBody read = read_revise_body(json::parse(R"({
    "instruction": "  more light  ", "accepted_visual_direction": " a bright hall ", "motion_direction": 7,
    "reuse_existing_frame": "yes", "shot_indices": [3, 1, 3, "x", -2, 1.5], "identity_required": false,
    "max_retries_per_shot": 2})"));
  EXPECT_EQ(read.instruction, "more light");
  EXPECT_EQ(read.accepted_visual_direction, "a bright hall");
  EXPECT_EQ(read.motion_direction, "");
  EXPECT_FALSE(read.reuse_existing_frame);
  EXPECT_EQ(read.shot_indices, (std::vector<uint32_t>{3, 1, 3}));
  EXPECT_EQ(read.identity_required, false);
  EXPECT_EQ(read.max_retries_per_shot, 2u);

  const ReviseBody empty = read_revise_body(json::object());
  EXPECT_EQ(empty.instruction, kDefaultRevisionInstruction);
  EXPECT_EQ(empty.max_retries_per_shot, 4u);
  EXPECT_FALSE(empty.identity_required.has_value());
  EXPECT_EQ(read_revise_body(json{{"max_retries_per_shot", -1}}).max_retries_per_shot, 4u);
}

TEST(ReviseShots, ChosenShotsComeFromTheBodyThenTheFailedShotThenTheFirstUncoveredShot) {
  json project = three_shot_project();
  project["failed_shot"] = {{"shot_index", 2}};
  EXPECT_EQ(chosen_revision_shots(read_revise_body(json{{"shot_indices", {3, 1, 3, "x", -2}}}), project, false),
            (std::vector<uint32_t>{1, 3}));
  EXPECT_EQ(chosen_revision_shots(read_revise_body(json::object()), project, false), (std::vector<uint32_t>{2}));

  // A stale run: the first shot without a clip, even when a later one was accepted before it. The
  // count of clips (1) would name shot 1, which is covered.
  project["failed_shot"] = nullptr;
  project["accepted_clips"] = {{{"shot_index", 1}}};
  EXPECT_EQ(chosen_revision_shots(read_revise_body(json::object()), project, true), (std::vector<uint32_t>{0}));
  project["accepted_clips"] = {{{"shot_index", 0}}, {{"shot_index", 2}}};
  EXPECT_EQ(chosen_revision_shots(read_revise_body(json::object()), project, true), (std::vector<uint32_t>{1}));
  // Not stale, or every shot covered: nothing to redo.
  EXPECT_TRUE(chosen_revision_shots(read_revise_body(json::object()), project, false).empty());
  project["accepted_clips"] = {{{"shot_index", 0}}, {{"shot_index", 1}}, {{"shot_index", 2}}};
  EXPECT_TRUE(chosen_revision_shots(read_revise_body(json::object()), project, true).empty());
}

TEST(ReviseShots, ShotsPastThePlanAreNamedWithThePlansShotCount) {
  const std::string three =
      "which has 3 shots (indices 0 to 2, shot_001 to shot_003); the project was left unchanged.";
  const json one_shot = json{{"plan", {{"shots", json::array({json{{"shot_id", "shot_001"}}})}}}};
  const struct {
    const char* name;
    json project;
    std::vector<uint32_t> chosen;
    std::optional<std::string> refusal;
  } cases[] = {
      {"every shot inside", three_shot_project(), {0, 2}, std::nullopt},
      {"the count itself is past the end",
       three_shot_project(),
       {1, 3},
       "Shot index 3 (shot_004) is past the end of this project's plan, " + three},
      {"three past the end",
       three_shot_project(),
       {4, 9, 120},
       "Shot indices 4 (shot_005), 9 (shot_010) and 120 (shot_121) are past the end of this "
       "project's plan, " +
           three},
      {"a one-shot plan",
       one_shot,
       {1},
       "Shot index 1 (shot_002) is past the end of this project's plan, which has 1 shot (index 0, "
       "shot_001); the project was left unchanged."},
      {"no plan",
       json{{"status", "failed"}},
       {0},
       "Shot index 0 (shot_001) is past the end of this project's plan, which has no shots; the project was "
       "left unchanged."},
  };
  for (const auto& c : cases) EXPECT_EQ(shots_past_plan_refusal(c.project, c.chosen), c.refusal) << c.name;
}

TEST(ReviseShots, TheCritiqueSetsThePerformerFlagWithTheRemovingPhrasesFirst) {
  const struct {
    const char* instruction;
    std::optional<bool> flag;
  } cases[] = {
      {"Make this a STORY   ONLY\tSHOT please", false},
      {"no performer here, but show performer later", false},
      {"identity_required true", true},
      {"Include Performer in the frame", true},
      {"more light", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(performer_flag_from_instruction(c.instruction), c.flag) << c.instruction;
}

TEST(ReviseShots, ContinuousGroupsShareTheirSpanOnlyWithoutAcceptedClips) {
  json project{{"plan",
                {{"shots",
                  {{{"start", 10.0}, {"end", 11.0}},
                   {{"start", 11.0}, {"end", 18.0}, {"transition", "continuous"}},
                   {{"start", 18.0}, {"end", 19.0}, {"transition", "continuous"}},
                   {{"start", 19.0}, {"end", 20.0}, {"transition", "cut"}}}}}}};
  json before = project;
  EXPECT_TRUE(rebalance_shot_windows(project));
  const json& shots = project["plan"]["shots"];
  for (int i = 0; i < 3; ++i) {
    EXPECT_DOUBLE_EQ(shots[i]["start"].get<double>(), 10.0 + 3 * i);
    EXPECT_DOUBLE_EQ(shots[i]["end"].get<double>(), 13.0 + 3 * i);
    EXPECT_DOUBLE_EQ(shots[i]["duration"].get<double>(), 3.0);
  }
  EXPECT_DOUBLE_EQ(shots[3]["start"].get<double>(), 19.0);
  // Already even: rewritten, but nothing moved.
  EXPECT_FALSE(rebalance_shot_windows(project));
  // Accepted clips keep their windows.
  before["accepted_clips"] = {{{"shot_index", 0}}};
  json kept = before;
  EXPECT_FALSE(rebalance_shot_windows(kept));
  EXPECT_EQ(kept, before);
}

TEST(ReviseShots, ThePerformerNameComesFromTheFirstKeyPresent) {
  EXPECT_EQ(revision_performer_name(json{{"performer_name", " Ada "}, {"production_request", {{"artist_name", "B"}}}}),
            "Ada");
  EXPECT_EQ(revision_performer_name(json{{"production_request", {{"artist_name", "Bo"}}}}), "Bo");
  // The first present key decides even when it is unusable.
  EXPECT_EQ(revision_performer_name(json{{"performer_name", 3}, {"production_request", {{"artist_name", "Bo"}}}}),
            "the supplied performer");
  EXPECT_EQ(revision_performer_name(json::object()), "the supplied performer");
}

TEST(ReviseShots, AStoryShotWritesThePerformerOutAndAPerformerShotNamesThem) {
  const json story{{"identity_required", false}};
  EXPECT_EQ(revised_shot_visual(story, "A hall without Ada, Ada must not appear, Ada walks by", "Ada"),
            "A hall , , an anonymous story character walks by");
  const json performer{{"identity_required", true}};
  EXPECT_EQ(revised_shot_visual(performer, "ADA sings under a lamp", "Ada"), "ADA sings under a lamp");
  EXPECT_EQ(revised_shot_visual(performer, "a lamp-lit stage", "Ada"),
            "Exactly one recognisable supplied performer is the sole principal performer. a lamp-lit stage");
}

TEST(ReviseShots, TheRevisedPromptCarriesLyricMotionAndTheGeometryOfTheScene) {
  json project = three_shot_project();
  const ReviseBody body = read_revise_body(json{{"instruction", "more light"}});
  json& shot = *plan_shot(project, 1);
  apply_revised_shot(shot, "a singer in bright light", body, true);
  EXPECT_EQ(shot["visual_direction"], "a singer in bright light");
  EXPECT_EQ(shot["motion_direction"], "slow push-in");
  EXPECT_EQ(shot["revision_instruction"], "more light");
  EXPECT_EQ(shot["prompt"],
            "a singer in bright light. Exact lyric context: instrumental. Camera execution for the moving clip: slow "
            "push-in. Professional cinematic lighting and depth, physically believable anatomy and stable subject "
            "geometry, no visible text, no watermark, no duplicate subjects, no shaking.");
  json& empty_room = *plan_shot(project, 0);
  apply_revised_shot(empty_room, "an empty hall", read_revise_body(json{{"motion_direction", "pan left"}}), false);
  EXPECT_NE(empty_room["prompt"].get<std::string>().find("Exact lyric context: first light. Camera execution for the "
                                                         "moving clip: pan left."),
            std::string::npos);
  EXPECT_NE(empty_room["prompt"].get<std::string>().find("stable vacant architecture"), std::string::npos);
  EXPECT_EQ(plan_shot(project, 3), nullptr);
  // The shot's own lyric and camera text are used as they stand; only a missing one takes the default.
  json bare{{"lyric", " hush "}, {"camera_directive", ""}};
  apply_revised_shot(bare, "a quiet street", body, false);
  EXPECT_EQ(bare["motion_direction"], "");
  EXPECT_TRUE(bare["prompt"].get<std::string>().starts_with(
      "a quiet street. Exact lyric context:  hush . Camera execution for the moving clip: . "))
      << bare["prompt"];
  json none = json::object();
  apply_revised_shot(none, "a quiet street", body, false);
  EXPECT_EQ(none["motion_direction"], "stable deliberate camera movement");
  EXPECT_NE(none["prompt"].get<std::string>().find("Exact lyric context: instrumental."), std::string::npos);
}

TEST(ReviseShots, DirectorLinesTagEachShotByItsPerformerFlag) {
  json project = three_shot_project();
  project["plan"]["shots"].push_back(json::object());
  // In the chosen order, at each shot's start; a shot past the plan has no line.
  const auto lines = revision_shot_lines({1, 0, 3, 9}, project["plan"]["shots"]);
  const std::string performer = "[PERFORMER: show exactly one recognisable supplied performer]";
  const std::string story = "[STORY ONLY: the supplied performer must not appear]";
  using Line = std::pair<double, std::string>;
  EXPECT_EQ(lines, (std::vector<Line>{{2.0, "shot_002 " + performer + " — instrumental"},
                                      {0.0, "shot_001 " + story + " — first light"},
                                      {0.0, "shot " + story + " — instrumental"}}));
}

TEST(ReviseShots, FramesAreReusedOnlyForApprovedFramesWithoutAClip) {
  json project = three_shot_project();
  project["director_frames"] = {{{"shot_index", 1}}, {{"shot_index", 2}}};
  project["accepted_clips"] = {{{"shot_index", 2}}};
  EXPECT_EQ(reuse_existing_frames_refusal(project, {1}), std::nullopt);
  EXPECT_NE(reuse_existing_frames_refusal(project, {2})->find("only for a selected shot whose moving clip is still "
                                                               "missing"),
            std::string::npos);
  EXPECT_NE(reuse_existing_frames_refusal(project, {0, 1})->find("do not have an approved director frame"),
            std::string::npos);
  project["director_frames"] = "none";
  EXPECT_TRUE(reuse_existing_frames_refusal(project, {1}).has_value());
}

TEST(ReviseShots, TheResumedRunIsAskedForTheChosenShotsFromTheStoredSources) {
  json project = three_shot_project();
  project["sources"] = {{"song", "/music/song.wav"}, {"identity_references", {"/a.png", 4, "/b.png"}}};
  project["failed_shot"] = {{"shot_index", 1}};
  project["active_attempt"] = 3;
  const json request = revision_production_request(project, {1}, "more light", 4);
  EXPECT_EQ(request, json::parse(R"({"audio_path":"/music/song.wav","autonomous_revision_pass":0,"enhance_clips":true,
    "identity_reference_paths":["/a.png","/b.png"],"max_retries_per_shot":4,"restore_operator_after_media":true,
    "resume_existing":true,"revision_instruction":"more light","revision_shot_indices":[1]})"));
  EXPECT_EQ(revision_production_request(json::object(), {}, "x", 1)["audio_path"], "");
  queue_revised_project(project);
  EXPECT_EQ(project["status"], "queued");
  EXPECT_TRUE(project["failed_shot"].is_null());
  EXPECT_TRUE(project["active_attempt"].is_null());
  EXPECT_EQ(project["current_clip_attempts"], json::array());
}

}  // namespace
}  // namespace sivo::media::music
