#include "media/music/plan/shot_plan.h"

#include <gtest/gtest.h>

#include "media/image/media_runtime.h"
#include "media/music/plan/shot_direction.h"

namespace sivo::media::music {
namespace {

using nlohmann::json;

PlanFacts facts(size_t references = 0, bool ltx = false, bool standin = true, bool wan = false) {
  PlanFacts f;
  f.identity_reference_count = references;
  f.wan_animate_ready = wan;
  f.model_installed = [ltx](std::string_view name) { return ltx && name == kLtxModelFile; };
  f.model_loadable = [](std::string_view name) { return media_runtime_loads_model(name); };
  f.standin_ready = [standin] { return standin; };
  return f;
}

json plan_of(const json& request, const PlanFacts& f = facts()) {
  auto plan = build_music_video_plan(request, f);
  EXPECT_TRUE(plan) << (plan ? "" : plan.error().message);
  return plan ? *plan : json();
}

std::vector<std::pair<double, double>> bounds_of(const json& plan) {
  std::vector<std::pair<double, double>> out;
  for (const json& s : plan["shots"]) out.emplace_back(s["start"].get<double>(), s["end"].get<double>());
  return out;
}

TEST(ShotPlan, CutsTheSongIntoEqualWindowsThatCoverItExactly) {
  const json plan = plan_of({{"duration_seconds", 10}, {"lyrics", "only line"}}, facts(0, true));
  ASSERT_EQ(plan["shot_count"], 5);
  EXPECT_EQ(plan["schema"], "sivo.music_video_project.v1");
  EXPECT_EQ(plan["ready"], true);
  EXPECT_EQ(plan["edit_rhythm"]["beat_aligned"], false);
  const std::vector<std::pair<double, double>> want = {{0, 2}, {2, 4}, {4, 6}, {6, 8}, {8, 10}};
  EXPECT_EQ(bounds_of(plan), want);
  double covered = 0;
  for (const json& s : plan["shots"]) covered += s["duration"].get<double>();
  EXPECT_DOUBLE_EQ(covered, 10.0);  // the edit is locked to the song: no window is stretched or cut
  const json& first = plan["shots"][0];
  EXPECT_EQ(first["shot_id"], "shot_001");
  EXPECT_EQ(first["transition"], "hard_cut");
  EXPECT_EQ(first["driver_strategy"], "direct_text_to_video");
  // The LTX file is installed, but the node's media runtime does not load LTX: the Wan model.
  EXPECT_EQ(first["model"], "wan5b");
  EXPECT_EQ(first["native_model"], "wan2.2_ti2v_5B_fp16.safetensors");
  EXPECT_EQ(first["lyric"], "only line");
  EXPECT_EQ(first["visual_direction"],
            "Translate the lyric into a literal but fantastical visual metaphor: only line");
  EXPECT_EQ(first["energy"], 0.5);
  EXPECT_EQ(first["candidate_target"], 1);
  EXPECT_EQ(first["negative_prompt"], kDefaultNegativePrompt);
  // Without cues every window shows the same metaphor text, so the later ones continue the take.
  EXPECT_EQ(plan["shots"][1]["transition"], "continuous");
  EXPECT_EQ(plan["shots"][1]["driver_strategy"], "continue_from_previous_accepted_clip");
  EXPECT_EQ(plan["shots"][1]["camera_directive"], first["camera_directive"]);
}

// A people-free shot names LTX only where its file is installed and the media runtime loads it; a
// performer shot always names the Wan model. The plan asks the runtime's answer for the LTX file.
TEST(ShotPlan, PeopleFreeShotsNameLtxOnlyWhereItIsInstalledAndTheRuntimeLoadsIt) {
  using Loads = std::function<bool(std::string_view)>;
  const Loads node_runtime = [](std::string_view name) { return media_runtime_loads_model(name); };
  const Loads runtime_with_ltx = [](std::string_view name) { return name == kLtxModelFile; };
  struct Row {
    const char* what;
    bool installed;
    Loads loads;
    const char* want_model;
    std::string_view want_file;
  };
  const Row rows[] = {
      {"installed, refused by this node's runtime", true, node_runtime, "wan5b", kWanModelFile},
      {"installed and loaded by a runtime that reads LTX", true, runtime_with_ltx, "ltx", kLtxModelFile},
      {"loadable but not installed", false, runtime_with_ltx, "wan5b", kWanModelFile},
      {"installed, no runtime answer", true, Loads(), "wan5b", kWanModelFile},
  };
  const json request = {{"duration_seconds", 4},
                        {"lyrics", "x"},
                        {"performer_presence", "featured"},
                        {"performer_name", "Ada"},
                        {"visual_cues",
                         {{{"time", 0}, {"visual", "an empty pier"}, {"show_performer", false}},
                          {{"time", 2}, {"visual", "Ada sings"}, {"show_performer", true}}}}};
  for (const Row& row : rows) {
    PlanFacts f = facts(1, row.installed);
    std::vector<std::string> asked;
    if (row.loads)
      f.model_loadable = [&asked, loads = row.loads](std::string_view name) {
        asked.emplace_back(name);
        return loads(name);
      };
    else
      f.model_loadable = nullptr;
    const json plan = plan_of(request, f);
    ASSERT_EQ(plan["shots"].size(), 2u) << row.what;
    const json& empty_pier = plan["shots"][0];
    ASSERT_EQ(empty_pier["identity_required"], false) << row.what;
    EXPECT_EQ(empty_pier["model"], row.want_model) << row.what;
    EXPECT_EQ(empty_pier["native_model"], std::string(row.want_file)) << row.what;
    const json& performer = plan["shots"][1];
    ASSERT_EQ(performer["identity_required"], true) << row.what;
    EXPECT_EQ(performer["model"], "wan5b") << row.what;
    EXPECT_EQ(performer["native_model"], std::string(kWanModelFile)) << row.what;
    if (row.installed && row.loads) {
      EXPECT_EQ(asked, std::vector<std::string>{std::string(kLtxModelFile)}) << row.what;
    }
  }
}

TEST(ShotPlan, WindowLengthIsHeldBetweenTwoAndTheDefault) {
  EXPECT_EQ(plan_of({{"duration_seconds", 9}, {"lyrics", "x"}, {"max_shot_seconds", 1}})["shot_count"], 5);
  EXPECT_EQ(plan_of({{"duration_seconds", 9}, {"lyrics", "x"}, {"max_shot_seconds", 4}})["shot_count"], 4);
  EXPECT_EQ(plan_of({{"duration_seconds", 9}, {"lyrics", "x"}, {"max_shot_seconds", "2"}})["shot_count"], 4);
  EXPECT_EQ(plan_of({{"duration_seconds", 320}, {"lyrics", "x"}, {"max_shot_seconds", 2}})["shot_count"],
            160);
  auto too_many = build_music_video_plan(
      {{"duration_seconds", 320.5}, {"lyrics", "x"}, {"max_shot_seconds", 2}}, facts());
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().message,
            "The timed brief expands to more than 160 neural windows; increase max_shot_seconds or simplify "
            "duplicate "
            "cue timestamps.");
}

TEST(ShotPlan, FailsOnLengthThenLyrics) {
  auto no_length = build_music_video_plan({{"lyrics", "x"}}, facts());
  ASSERT_FALSE(no_length);
  EXPECT_TRUE(no_length.error().message.starts_with("Song duration is required."));
  auto no_lyrics = build_music_video_plan({{"duration_seconds", 8}, {"lyrics", " \n "}}, facts());
  ASSERT_FALSE(no_lyrics);
  EXPECT_EQ(no_lyrics.error().message, kLyricsRequired);
}

TEST(ShotPlan, BoundariesSnapToTheNearestBeatAndCloseOnesMerge) {
  // A lyric 0.03 s before the end takes the song's end boundary's place.
  auto near_end = bounds_of(plan_of({{"duration_seconds", 10}, {"timed_lyrics", "[0:00]a\n[0:09.97]b"}}));
  EXPECT_DOUBLE_EQ(near_end.back().second, 9.97);
  // Equal distance: the earlier beat wins; a beat 0.3 s away leaves the boundary.
  const json tie = {{"duration_seconds", 8},
                    {"timed_lyrics", "[0:00]a\n[0:05]b"},
                    {"audio_analysis", {{"beat_times", {5.125, 4.875, "x", -1, 99}}}}};
  const json tied = plan_of(tie);
  EXPECT_EQ(tied["edit_rhythm"]["beat_aligned"], true);
  std::vector<double> starts;
  for (const json& s : tied["shots"]) starts.push_back(s["start"].get<double>());
  EXPECT_NE(std::find(starts.begin(), starts.end(), 4.875), starts.end()) << tied["shots"].dump();
  const json lone = plan_of({{"duration_seconds", 8},
                             {"timed_lyrics", "[0:00]a\n[0:05]b"},
                             {"audio_analysis", {{"beat_times", {5.3}}}}});
  starts.clear();
  for (const json& s : lone["shots"]) starts.push_back(s["start"].get<double>());
  EXPECT_NE(std::find(starts.begin(), starts.end(), 5.0), starts.end());
  // The snapped window starting on a beat is a beat cut; energy is read at the window's start.
  const json energetic =
      plan_of({{"duration_seconds", 4},
               {"timed_lyrics", "[0:00]a\n[0:02]b"},
               {"audio_analysis",
                {{"beat_times", {0.02, 2.1}},
                 {"energy_curve", {{{"time", 0}, {"energy", 0.9}}, {{"time", 2.0}, {"energy", 3}}}}}}});
  EXPECT_EQ(energetic["shots"][0]["cut_on_beat"], true);
  EXPECT_EQ(energetic["shots"][0]["energy"], 0.9);
  EXPECT_EQ(energetic["shots"][0]["candidate_target"], 2);
  EXPECT_EQ(energetic["shots"][1]["start"], 2.1);
  EXPECT_EQ(energetic["shots"][1]["energy"], 1.0);
}

TEST(ShotPlan, ACutMovedOntoAnEarlierBeatOpensTheShotOfItsOwnLine) {
  const json plan = plan_of({{"duration_seconds", 6},
                             {"timed_lyrics", "[0:00]night falls\n[0:02.10]lanterns wake"},
                             {"visual_cues_text", "[0:00]a pier\n[0:02.10]lanterns rising"},
                             {"audio_analysis", {{"beat_times", {0.5, 1.0, 1.5, 1.985, 2.5, 3.0}}}}});
  ASSERT_EQ(plan["shot_count"], 3);
  EXPECT_EQ(plan["shots"][1]["start"], 1.985);
  EXPECT_EQ(plan["shots"][1]["lyric"], "lanterns wake");
  EXPECT_EQ(plan["shots"][1]["visual_direction"], "lanterns rising");
  EXPECT_EQ(plan["shots"][1]["transition"], "hard_cut");
  // The later window of the same stretch continues it.
  EXPECT_EQ(plan["shots"][2]["lyric"], "lanterns wake");
  EXPECT_EQ(plan["shots"][2]["transition"], "continuous");
}

TEST(ShotPlan, FeaturedAndIntercutPickEvenlySpreadWindowsNeverTheFirst) {
  std::vector<size_t> featured, intercut;
  for (size_t i = 0; i < 10; ++i) {
    if (is_featured_window(i, 10, 25)) featured.push_back(i);
    if (is_featured_window(i, 10, 35)) intercut.push_back(i);
  }
  EXPECT_EQ(featured, (std::vector<size_t>{1, 6}));
  EXPECT_EQ(intercut, (std::vector<size_t>{1, 4, 7}));
  EXPECT_FALSE(is_featured_window(0, 0, 35));
}

TEST(ShotPlan, PerformerDecisionFollowsCuesAuthorsNamesAndPhotos) {
  // Throughout without photos: every window is a performer shot and the plan is blocked.
  const json blocked =
      plan_of({{"duration_seconds", 6}, {"lyrics", "x"}, {"performer_presence", " Throughout "}});
  EXPECT_EQ(blocked["identity_shot_count"], blocked["shot_count"]);
  EXPECT_EQ(blocked["ready"], false);
  EXPECT_EQ(blocked["blockers"][0],
            "The plan contains performer shots but no identity reference photos were supplied.");
  EXPECT_EQ(blocked["shots"][0]["engine"], "standin");
  EXPECT_EQ(blocked["shots"][0]["driver_strategy"], "standin_identity_in_new_scene");
  EXPECT_EQ(blocked["shots"][0]["quality_gates"]["identity"], true);
  // A cue that leaves the performer out wins over "always".
  const json left_out =
      plan_of({{"duration_seconds", 6},
               {"lyrics", "x"},
               {"performer_presence", "always"},
               {"visual_cues", {{{"time", 0}, {"visual", "empty pier"}, {"show_performer", false}}}}});
  EXPECT_EQ(left_out["identity_shot_count"], 0);
  // Director-written cues naming the performer: performer shots with photos, the automatic pick without.
  const json directed = {
      {"duration_seconds", 4.5},
      {"lyrics", "a\nb"},
      {"performer_name", "Ada"},
      {"visual_cues_authored_by_sivo", true},
      {"visual_cues", {{{"time", 0}, {"visual", "ADA on a pier"}}, {{"time", 2.25}, {"visual", "waves"}}}}};
  const json with_photos = plan_of(directed, facts(1));
  EXPECT_EQ(with_photos["shots"][0]["identity_required"], true);
  EXPECT_EQ(with_photos["shots"][1]["identity_required"], true);  // intercut picks window 1
  EXPECT_EQ(with_photos["performer_presence"], "intercut");
  EXPECT_EQ(with_photos["identity_reference_count"], 1);
  EXPECT_EQ(with_photos["shots"][0]["composition_directive"],
            "recognisable waist-up performer composition with active body language and visible hands");
  const json without = plan_of(directed);
  EXPECT_EQ(without["performer_presence"], "none");
  EXPECT_EQ(without["identity_shot_count"], 0);
  // Wan-Animate asked for but not installed; Stand-In not ready.
  json wan = directed;
  wan["identity_engine"] = "WAN22_ANIMATE";
  const json wan_plan = plan_of(wan, facts(1, false, false, false));
  EXPECT_EQ(wan_plan["blockers"].size(), 1u);
  EXPECT_TRUE(wan_plan["blockers"][0].get<std::string>().starts_with("The wan22_animate identity engine"));
  EXPECT_EQ(wan_plan["shots"][0]["driver_strategy"], "auto_generate_motion_plate_then_wan_animate");
  EXPECT_EQ(wan_plan["shots"][0]["engine"], "wan22_animate");
  const json no_standin = plan_of(directed, facts(1, false, false));
  EXPECT_TRUE(no_standin["blockers"][0].get<std::string>().starts_with(
      "The Stand-In identity runtime is incomplete"));
}

TEST(ShotPlan, SummaryCopiesTheAnalysisAndResolvesTheTarget) {
  const json plan = plan_of({{"duration_seconds", 3},
                             {"lyrics", "x"},
                             {"artist_name", 42},
                             {"target_resolution", "  VERTICAL "},
                             {"audio_analysis", {{"tempo_bpm", 120}, {"tempo_confidence", "high"}}}});
  EXPECT_EQ(plan["performer_name"], 42);
  EXPECT_EQ(plan["assembly"]["target_resolution"], "1080x1920");
  EXPECT_EQ(plan["edit_rhythm"]["tempo_bpm"], 120);
  EXPECT_EQ(plan["edit_rhythm"]["tempo_confidence"], "high");
  EXPECT_EQ(plan["creative_direction"], kDefaultCreativeDirection);
  EXPECT_EQ(resolve_target_resolution({{"target_resolution", "4k"}}).label, "1920x1080");
  EXPECT_EQ(resolve_target_resolution({{"target_resolution", "720p"}}).width, 1280);
  EXPECT_TRUE(plan_of({{"duration_seconds", 3}, {"lyrics", "x"}})["performer_name"].is_null());
}

TEST(ShotDirection, CameraCompositionAndPromptFollowTheWindow) {
  EXPECT_EQ(choose_camera_directive(4, "An aerial view of a harbour", false, ""),
            "smooth elevated glide with readable ground parallax and a deliberate reveal");
  EXPECT_EQ(choose_camera_directive(7, "a quiet road", false, ""),
            "smooth lateral tracking move with deliberate subject blocking");
  EXPECT_EQ(choose_camera_directive(1, "an aerial view", true, "kept"), "kept");
  EXPECT_EQ(choose_composition_directive(7, "a crowd waves", false, false, 0),
            "balanced ensemble tableau with varied ages, faces, clothing and positions");
  EXPECT_EQ(choose_composition_directive(3, "a quiet road", false, false, 0), kVacantComposition);
  EXPECT_EQ(
      choose_composition_directive(5, "anything", false, true, 2),
      "profile tracking performer composition with practical foreground parallax and an unobstructed face");
  // The opener of an auditorium film, whatever the first cue says; it shows no people.
  const std::string opener = choose_visual_direction(0, "a dark Auditorium ballad", "a singer", false);
  EXPECT_TRUE(
      opener.starts_with("One continuous wide establishing view inside the cold blue-grey auditorium"));
  EXPECT_EQ(choose_composition_directive(0, opener, false, false, 0), kVacantComposition);
  EXPECT_EQ(choose_visual_direction(1, "a dark Auditorium ballad", "a singer", false), "a singer");
  const std::string scene = compose_shot_prompt("A road", false, "la", "wide", false, "glide");
  EXPECT_TRUE(
      scene.starts_with("A road.  Lyric meaning at this exact moment: la. Required shot grammar: wide."));
  EXPECT_NE(scene.find("This is an intentional beat cut"), std::string::npos);
  const std::string performer = compose_shot_prompt("A road", true, "la", "wide", true, "glide");
  EXPECT_TRUE(performer.starts_with("A road. The principal male performer is the exact recognizable person"));
  EXPECT_NE(performer.find("Do not invent coverage"), std::string::npos);
  EXPECT_NE(performer.find("preserve the exact architecture"),
            std::string::npos);  // "A road" shows no people
  const std::vector<std::pair<std::string, bool>> people = {
      {"an empty theatre where a singer once stood", false},
      {"hands on a railing", true},
      {"a quiet road", false},
      {"she sings", true},
      {"sings", false}};
  for (const auto& [words, shows] : people) EXPECT_EQ(scene_shows_people(words), shows) << words;
}

}  // namespace
}  // namespace sivo::media::music
