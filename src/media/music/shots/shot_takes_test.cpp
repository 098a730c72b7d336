#include "media/music/plan/shot_direction.h"
#include "media/music/shots/shot_takes.h"

#include <gtest/gtest.h>

#include <map>

#include "media/music/shots/revisions.h"
#include "media/music/shots/scene_text.h"

namespace sivo::media::music {
namespace {

using nlohmann::json;

struct MapFrames : DirectorFrameLookup {
  std::map<std::string, std::filesystem::path> frames;
  std::optional<std::filesystem::path> frame_of(const std::string& id) const override {
    const auto it = frames.find(id);
    if (it == frames.end()) return std::nullopt;
    return it->second;
  }
};

ShotSetup setup_of(const json& shot, uint32_t retries = 3) {
  return derive_shot_setup(json::array({shot}), 0, retries, MapFrames{});
}

TEST(ShotSetup, PlanValuesAndDefaults) {
  const ShotSetup bare = setup_of(json::object());
  EXPECT_EQ(bare.shot_id, "shot");
  EXPECT_EQ(bare.prompt, "cinematic music video shot");
  EXPECT_EQ(bare.visual_direction, bare.prompt);
  EXPECT_FALSE(bare.identity_required);
  EXPECT_DOUBLE_EQ(bare.duration, 5.0);
  EXPECT_EQ(bare.camera_directive, "smooth stabilized dolly");
  EXPECT_TRUE(bare.camera_moving);
  EXPECT_EQ(bare.native_model, "ltx-2.3-22b-dev-Q4_K_M.gguf");
  EXPECT_EQ(bare.model_type, "ltx");
  EXPECT_EQ(bare.transition, "hard_cut");
  EXPECT_EQ(bare.takes, 3u);
  // A direction without people words is people-free: the negative prompt and the clause say so.
  EXPECT_FALSE(bare.people_allowed);
  EXPECT_EQ(bare.negative_prompt,
            "shaky camera, static photograph, distortion, blur, person, people, human, face, body, limb, "
            "silhouette, "
            "actor, performer, ghost figure, mannequin");
  EXPECT_TRUE(bare.people_clause.starts_with("Vacant, unoccupied architecture"));

  const ShotSetup identity = setup_of({{"identity_required", true},
                                       {"visual_direction", "the singer performs on a rooftop"},
                                       {"negative_prompt", "blur"}});
  EXPECT_TRUE(identity.identity_required);
  EXPECT_TRUE(identity.people_allowed);
  EXPECT_EQ(identity.negative_prompt, "blur");
  EXPECT_EQ(identity.people_clause, "Show only the people explicitly required by this direction.");
  EXPECT_EQ(identity.native_model, "wan2.2_ti2v_5B_fp16.safetensors");
  EXPECT_EQ(identity.model_type, "wan5b");
  // identity_required counts only as the JSON value true.
  EXPECT_FALSE(setup_of({{"identity_required", "true"}}).identity_required);
  // The plan names a people-free shot's family as "model": a Wan shot is sampled as Wan.
  const ShotSetup planned =
      setup_of({{"native_model", "wan2.2_ti2v_5B_fp16.safetensors"}, {"model", "wan5b"}});
  EXPECT_EQ(planned.model_type, "wan5b");
  EXPECT_EQ(setup_of({{"model", "wan5b"}, {"model_type", "ltx"}}).model_type, "ltx");
}

TEST(ShotSetup, DurationFollowsThePlanSoTheSongStaysCovered) {
  struct Row {
    json duration;
    double expected;
  };
  // A planned 6.5 s shot renders 6.5 s: cutting it to 5 s would leave 1.5 s of song without
  // footage once the edit trims each clip to its planned length.
  for (const Row& row :
       {Row{0.4, 1.0}, Row{2.5, 2.5}, Row{6.5, 6.5}, Row{12, 12.0}, Row{"3", 5.0}, Row{nullptr, 5.0}})
    EXPECT_DOUBLE_EQ(setup_of({{"duration", row.duration}}).duration, row.expected) << row.duration.dump();
}

TEST(ShotSetup, CandidatesTakesCameraAndPeopleTest) {
  EXPECT_EQ(setup_of({{"candidate_target", 0}}).candidate_target, 1u);
  EXPECT_EQ(setup_of({{"candidate_target", 7}}).candidate_target, 2u);
  EXPECT_EQ(setup_of({{"candidate_target", 2}}, 6).takes, 5u);
  EXPECT_EQ(setup_of({{"candidate_target", 2}}, 2).takes, 3u);
  EXPECT_EQ(setup_of({}, 1).takes, 1u);
  for (const char* still : {"Locked-Off wide frame", "a LOCKED OFF view", "on a tripod"})
    EXPECT_FALSE(setup_of({{"camera_directive", still}}).camera_moving) << still;
  // The empty-scene words win over the people words.
  EXPECT_FALSE(scene_shows_people("an empty theatre where a singer once stood"));
  EXPECT_TRUE(scene_shows_people("hands on a railing"));
  EXPECT_FALSE(scene_shows_people("rain over a harbour"));
}

TEST(ShotSetup, TransitionsChooseTheOpeningAndClosingFrames) {
  MapFrames frames;
  frames.frames = {{"s1", "/f/s1.png"}, {"s2", "/f/s2.png"}, {"s3", "/f/s3.png"}};
  const json shots = json::array({
      {{"shot_id", "s1"}, {"transition", "continuous"}, {"camera_directive", "slow crane"}},
      {{"shot_id", "s2"}, {"transition", "  Match Cut "}},
      {{"shot_id", "s3"}, {"transition", "crossfade"}, {"camera_directive", "handheld"}},
  });
  // Shot 0 never takes a continuity frame but closes on the next shot's director frame.
  const ShotSetup first = derive_shot_setup(shots, 0, 3, frames);
  EXPECT_FALSE(first.continues_previous);
  EXPECT_EQ(first.first_frame, std::filesystem::path("/f/s1.png"));
  EXPECT_EQ(first.last_frame, std::filesystem::path("/f/s2.png"));
  // A continuing shot opens on the continuity frame (filled in by the loop) and keeps the
  // previous camera.
  const ShotSetup second = derive_shot_setup(shots, 1, 3, frames);
  EXPECT_EQ(second.transition, "match cut");
  EXPECT_TRUE(second.continues_previous);
  EXPECT_FALSE(second.first_frame);
  EXPECT_EQ(second.camera_directive, "slow crane");
  EXPECT_EQ(second.last_frame, std::filesystem::path("/f/s3.png"));
  const ShotSetup third = derive_shot_setup(shots, 2, 3, frames);
  EXPECT_FALSE(third.continues_previous);
  EXPECT_EQ(third.first_frame, std::filesystem::path("/f/s3.png"));
  EXPECT_FALSE(third.last_frame);
  EXPECT_EQ(third.camera_directive, "handheld");
  // The continuity frame's planned length is the previous shot's own number, unclamped.
  const json timed = json::array({{{"duration", 7.25}}, {{"transition", "continuous"}}});
  EXPECT_DOUBLE_EQ(previous_planned_duration(timed, 1, 5.0), 7.25);
  EXPECT_DOUBLE_EQ(previous_planned_duration(json::array({json::object(), json::object()}), 1, 4.0), 4.0);
}

TEST(ShotTakes, SeedsAnchorsAndTheKeptCandidate) {
  EXPECT_EQ(take_seed({{"seed", 7}}, 2, 1), 124750);
  EXPECT_EQ(take_seed(json::object(), 0, 0), 24071986);
  EXPECT_EQ(take_seed({{"seed", "7"}}, 1, 0), 24071986 + 10007);
  const std::vector<std::string> anchors{"a1", "a2", "a3"};
  std::vector<std::string> used;
  for (uint32_t t = 0; t < 5; ++t) used.push_back(take_identity_reference(anchors, t));
  EXPECT_EQ(used, (std::vector<std::string>{"a1", "a2", "a3", "a1", "a2"}));
  EXPECT_EQ(take_identity_reference({}, 3), "");
  EXPECT_EQ(pick_accepted_candidate({}), std::nullopt);
  EXPECT_EQ(pick_accepted_candidate({0.7, 0.9, 0.4}), 1u);
  EXPECT_EQ(pick_accepted_candidate({0.8, 0.8}), 1u) << "equal scores: the later take wins";
}

TEST(ShotTakes, RetryCorrectionsFollowTheFirstMatchingRule) {
  struct Row {
    const char* failure;
    const char* starts;
  };
  for (const Row& row : {
           Row{"Semantic= too weak", "honor the exact requested shot scale"},
           Row{"identity=fail; motion=fail", "keep the performer recognisable"},
           Row{"the Identity Quality Gate refused", "keep the performer recognisable"},
           Row{"identity unclear", "keep the performer recognisable"},
           Row{"face too small", "keep the performer recognisable"},
           Row{"face_detected_often_enough=true motion=fail", "give the performer a clear physical action"},
           Row{"frozen frames", "give the performer a clear physical action"},
           Row{"extra finger", "hands fully visible"},
           Row{"identity=pass motion=pass", "stronger authored action"},
       })
    EXPECT_TRUE(retry_correction(row.failure).starts_with(row.starts))
        << row.failure << " -> " << retry_correction(row.failure);
}

TEST(ShotTakes, PromptsCarryTheRetryNoteAndRecoverPeopleFreeShots) {
  ShotSetup shot = setup_of({{"prompt", "Rain on glass"}, {"visual_direction", "rain on the empty seats"}});
  EXPECT_EQ(take_prompt(shot, 0, ""), "Rain on glass. " + shot.people_clause);
  EXPECT_EQ(
      take_prompt(shot, 1, "motion=fail"),
      "Rain on glass. " + shot.people_clause +
          " Retry 2: give the performer a clear physical action with weight and follow-through, and keep the "
          "camera moving through the space");
  // A people-free shot turned down for a figure becomes the environment study (the theatre text
  // for a seat).
  const std::string recovery = take_prompt(shot, 1, "gate: human figure seen");
  EXPECT_TRUE(
      recovery.starts_with("One uninterrupted cinematic environment: an immense closed red velvet curtain"));
  EXPECT_TRUE(recovery.ends_with("one coherent space for recovery take 2.")) << recovery;
  EXPECT_TRUE(
      take_retry_note(shot, 1, "detected face").starts_with(" Retry 2: render only vacant architecture"));
  shot.visual_direction = "vacant car park";
  EXPECT_TRUE(
      take_prompt(shot, 2, "detected face").starts_with("One uninterrupted cinematic environmental study"));
  ShotSetup identity = setup_of({{"identity_required", true}, {"prompt", "He sings"}});
  EXPECT_TRUE(take_prompt(identity, 0, "").ends_with(std::string(kIdentityFramingContract)));
}

TEST(TakeRequest, EnginesAndTheirRequests) {
  const EngineReadiness none;
  EngineReadiness mobilewan;
  mobilewan.mobilewan_ready = true;
  const json identity_shot = {{"identity_required", true}, {"engine", "STANDIN"}};
  EXPECT_EQ(choose_take_route(identity_shot, setup_of(identity_shot), none), TakeRoute::StandIn);
  for (const char* other : {"wan22_animate", "mobilewan"}) {
    const json s = {{"identity_required", true}, {"engine", other}};
    EXPECT_EQ(choose_take_route(s, setup_of(s), none), TakeRoute::MotionPlate) << other;
  }
  EXPECT_EQ(choose_take_route(json::object(), setup_of(json::object()), mobilewan), TakeRoute::MobileWan);
  EXPECT_EQ(choose_take_route(json::object(), setup_of(json::object()), none), TakeRoute::NativeNeural);

  // A continuing shot has a first frame: native even with MobileWan installed, and take 2 leans
  // less on it.
  ShotSetup continuing = setup_of({{"shot_id", "s2"}, {"duration", 5}});
  continuing.continues_previous = true;
  continuing.first_frame = "/o/cont.png";
  EXPECT_EQ(choose_take_route(json::object(), continuing, mobilewan), TakeRoute::NativeNeural);
  TakeInputs take{.take = 1, .prompt = "p", .seed = 99, .job_id = "job-1"};
  const json native = take_generation_request(TakeRoute::NativeNeural, continuing, take, none);
  EXPECT_EQ(native["engine"], "native_neural");
  EXPECT_EQ(native["video_engine"], "native_neural");
  EXPECT_DOUBLE_EQ(native["reference_strength"].get<double>(), 0.34);
  EXPECT_EQ(native["first_frame_path"], "/o/cont.png");
  EXPECT_TRUE(native["last_frame_path"].is_null());
  EXPECT_EQ(native["frames"], 57);
  EXPECT_EQ(native["fps"], 24);
  EXPECT_EQ(native["steps"], 24);
  EXPECT_DOUBLE_EQ(native["cfg"].get<double>(), 3.5);
  EXPECT_EQ(native["progress_attempt"], 2);
  EXPECT_EQ(native["progress_project_job_id"], "job-1");
  EXPECT_EQ(native["seed"], 99);
  EXPECT_TRUE(native["duration_seconds"].is_number_float());
  EXPECT_FALSE(native.contains("identity_reference_path"));
  EngineReadiness distilled;
  distilled.ltx_distilled = true;
  const json fast = take_generation_request(TakeRoute::NativeNeural, continuing, take, distilled);
  EXPECT_EQ(fast["steps"], 8);
  EXPECT_DOUBLE_EQ(fast["cfg"].get<double>(), 1.0);
  ShotSetup wan = setup_of({{"model_type", "wan5b"}});
  const json other = take_generation_request(TakeRoute::NativeNeural, wan, take, none);
  EXPECT_EQ(other["fps"], 16);
  EXPECT_TRUE(other["frames"].is_null());
  EXPECT_EQ(other["steps"], 20);
  EXPECT_DOUBLE_EQ(other["cfg"].get<double>(), 6.0);
  EXPECT_DOUBLE_EQ(other["reference_strength"].get<double>(), 0.62);

  EXPECT_EQ(ltx_frame_count(5), 57);
  EXPECT_EQ(ltx_frame_count(1), 25);
  EXPECT_EQ(ltx_frame_count(0.1), 9);
  EXPECT_EQ(ltx_frame_count(-3), 9);

  const json mw = take_generation_request(TakeRoute::MobileWan, setup_of({}), take, mobilewan);
  EXPECT_EQ(mw["engine"], "mobilewan");
  EXPECT_EQ(mw["steps"], 3);
  EXPECT_FALSE(mw.contains("first_frame_path"));
  EXPECT_FALSE(mw.contains("model_type"));

  // Stand-In without anchors: an empty reference and an empty list.
  TakeInputs identity_take{.take = 0, .prompt = "p", .performer_name = nullptr};
  const json standin =
      take_generation_request(TakeRoute::StandIn, setup_of(identity_shot), identity_take, none);
  EXPECT_EQ(standin["engine"], "standin");
  EXPECT_EQ(standin["identity_reference_path"], "");
  EXPECT_EQ(standin["identity_reference_paths"], json::array());
  EXPECT_EQ(standin["identity_reference_selection"], "explicit");
  EXPECT_TRUE(standin["performer_name"].is_null());
  EXPECT_EQ(standin["steps"], 8);
  EXPECT_FALSE(standin.contains("people_allowed"));
  EXPECT_FALSE(standin.contains("last_frame_path"));
  EXPECT_EQ(request_performer_name({{"artist_name", "Ari"}}), "Ari");
  EXPECT_EQ(request_performer_name({{"performer_name", 3}, {"artist_name", "Ari"}}), 3);
}

TEST(TakeRequest, MotionPlateRoute) {
  ShotSetup shot =
      setup_of({{"identity_required", true}, {"prompt", "He sings in the rain"}, {"duration", 2}});
  TakeInputs take{.take = 1,
                  .prompt = "take prompt",
                  .retry_note = " Retry 2: x",
                  .seed = 5,
                  .identity_reference = "/u/a.png"};
  EXPECT_TRUE(
      motion_plate_prompt(shot, take.retry_note).starts_with("A plainly dressed adult male performer"));
  EXPECT_TRUE(motion_plate_prompt(shot, take.retry_note).ends_with("recognisable likeness. Retry 2: x"));
  shot.first_frame = "/o/cont.png";
  const json plate = motion_plate_request(shot, take);
  EXPECT_TRUE(plate["prompt"].get<std::string>().starts_with("The man in the supplied first frame"));
  EXPECT_EQ(plate["first_frame_path"], "/o/cont.png");
  EXPECT_EQ(plate["engine"], "mobilewan");
  EXPECT_EQ(plate["seed"], 5);
  const auto failed = motion_plate_failure({{"error", "out of memory"}}, std::nullopt);
  ASSERT_TRUE(failed);
  EXPECT_EQ((*failed)["error"], "automatic motion-plate generation failed: \"out of memory\"");
  EXPECT_EQ((*failed)["driver"]["error"], "out of memory");
  const auto nofile = motion_plate_failure({{"filename", "gone.mp4"}}, std::nullopt);
  ASSERT_TRUE(nofile);
  EXPECT_EQ((*nofile)["error"], "automatic motion-plate generation returned no exact local output");
  EXPECT_FALSE(motion_plate_failure({{"path", "/o/plate.mp4"}}, std::filesystem::path("/o/plate.mp4")));
  const json swap = character_replacement_request(shot, take, "/o/plate.mp4");
  EXPECT_EQ(swap["driving_video_path"], "/o/plate.mp4");
  EXPECT_EQ(swap["engine"], "wan22_animate");
  EXPECT_EQ(swap["identity_reference_path"], "/u/a.png");
  EXPECT_EQ(swap["width"], 1280);
  for (const char* absent : {"seconds", "fps", "cfg", "motion_preset", "physics_preset", "first_frame_path"})
    EXPECT_FALSE(swap.contains(absent)) << absent;
  const json joined = attach_motion_driver({{"path", "/o/final.mp4"}}, plate);
  EXPECT_EQ(joined["motion_driver"], plate);
  EXPECT_EQ(attach_motion_driver("text", plate), "text");
}

json shots_with_transitions(const std::vector<std::string>& transitions) {
  json shots = json::array();
  for (const auto& t : transitions) shots.push_back({{"transition", t}});
  return shots;
}

json entries_for(std::initializer_list<json> indices) {
  json list = json::array();
  for (const auto& i : indices) list.push_back({{"shot_index", i}, {"path", "x"}});
  return list;
}

std::vector<json> indices_of(const json& list) {
  std::vector<json> out;
  for (const auto& e : list) out.push_back(e["shot_index"]);
  return out;
}

TEST(RunRevisions, RedoSetWidensThroughContinuingShots) {
  const json shots = shots_with_transitions({"hard_cut", "hard_cut", "hard_cut", "Continuous", " match cut ",
                                             "hard_cut", "continuous", "hard_cut"});
  EXPECT_EQ(widen_revision_set(shots, {2}), (std::set<uint32_t>{2, 3, 4}));
  EXPECT_EQ(widen_revision_set(shots, {7}), (std::set<uint32_t>{7}));
  EXPECT_EQ(widen_revision_set(shots, {40}), (std::set<uint32_t>{40}));

  json record = {{"plan", {{"shots", shots}}},
                 {"director_frames", entries_for({0, 2, 3, 4, 5, 6, "7"})},
                 {"accepted_clips", entries_for({0, 2, 3, 4, 5, 6, 40})},
                 {"live_preview", {{"path", "p"}}}};
  record["accepted_clips"].push_back({{"path", "no index"}});
  const auto redo = apply_run_revisions(record, {{"revision_instruction", "more light"}}, true, {2, 40});
  EXPECT_EQ(redo, (std::set<uint32_t>{2, 3, 4, 40}));
  EXPECT_EQ(indices_of(record["director_frames"]), (std::vector<json>{0, 5, 6}));
  EXPECT_EQ(indices_of(record["accepted_clips"]), (std::vector<json>{0, 5, 6}));
  EXPECT_TRUE(record["live_preview"].is_null());
  ASSERT_EQ(record["review_log"].size(), 1u);
  EXPECT_EQ(record["review_log"][0], json({{"role", "operator"},
                                           {"decision", "revise"},
                                           {"instruction", "more light"},
                                           {"shot_indices", {2, 40}}}));
}

TEST(RunRevisions, NothingIsRemovedWithoutAResumedRevision) {
  const json base = {{"plan", {{"shots", shots_with_transitions({"hard_cut", "hard_cut"})}}},
                     {"director_frames", entries_for({0, 1})},
                     {"accepted_clips", entries_for({0, 1})},
                     {"live_preview", {{"path", "p"}}}};
  json resumed_empty = base;
  EXPECT_TRUE(apply_run_revisions(resumed_empty, {{"revision_instruction", "brighter"}}, true, {}).empty());
  EXPECT_EQ(resumed_empty["accepted_clips"], base["accepted_clips"]);
  EXPECT_EQ(resumed_empty["review_log"].size(), 1u);
  json fresh = {{"review_log", "not a list"}};
  apply_run_revisions(fresh, {{"revision_instruction", "brighter"}}, false, {1});
  EXPECT_EQ(fresh["review_log"].size(), 1u);
  EXPECT_FALSE(fresh.contains("accepted_clips"));
  // A set that matches only an index-less clip drops it but keeps the live preview.
  json no_match = base;
  no_match["accepted_clips"] = json::array({{{"path", "loose"}}, {{"shot_index", 0}}});
  apply_run_revisions(no_match, json::object(), true, {1});
  EXPECT_EQ(indices_of(no_match["accepted_clips"]), (std::vector<json>{0}));
  EXPECT_FALSE(no_match["live_preview"].is_null());
  EXPECT_FALSE(no_match.contains("review_log"));
}

TEST(DirectorFrameText, SceneOfAMovingDirection) {
  struct Row {
    const char* direction;
    const char* expected;
  };
  for (const Row& row : {
           Row{"   ", "cinematic music-video story frame"},
           Row{"A lighthouse in a storm. Later motion: the beam sweeps",
               "One continuous single-frame photograph of A "
               "lighthouse in a storm"},
           Row{"The camera track moves along a wet corridor while lights flicker",
               "One continuous single-frame photograph of close view of a wet corridor"},
           Row{"A dolly moves through the flooded market, creating strong parallax",
               "One continuous single-frame photograph of inside the flooded market"},
           Row{"A tracking shot captures dancers on a pier, where gulls wheel",
               "One continuous single-frame photograph of dancers on a pier"},
           Row{"Neon rain on a street, with a stabilized crane rising slowly",
               "One continuous single-frame photograph of Neon rain on a street"},
           Row{"A field of wheat, where the camera drifts",
               "One continuous single-frame photograph of A field of wheat"},
       })
    EXPECT_EQ(describe_director_frame_scene(row.direction), row.expected) << row.direction;
}

TEST(DirectorFrameText, CleanedSubject) {
  struct Row {
    const char* text;
    const char* expected;
  };
  for (const Row& row : {
           Row{"cinematic music-video story frame", "cinematic music-video story frame."},
           Row{"A wide crane shot of a people-free plaza. Never show faces; avoid text",
               "A elevated wide viewpoint of a unoccupied plaza."},
           Row{"A quiet harbour, no boats at all. Gulls overhead", "A quiet harbour. Gulls overhead."},
           Row{"No people. Without text", "one decisive cinematic scene"},
           Row{"CRANE SHOT of a tower", "CRANE SHOT of a tower."},
       })
    EXPECT_EQ(clean_director_frame_subject(row.text), row.expected) << row.text;
}

}  // namespace
}  // namespace sivo::media::music
