// The shot words of a video request and the native video wording built from them.
#include <gtest/gtest.h>

#include "media/video/native_video_prompt.h"
#include "media/video/shot_directives.h"

namespace sivo::media {
namespace {

using nlohmann::json;
using Optional = std::optional<std::string>;

TEST(ShotDirectives, CameraAndSceneWords) {
  struct Case {
    json request;
    Optional camera, scene;
  };
  const Case cases[] = {
      {{{"camera_directive", "Push_In"}}, "slow controlled dolly in", std::nullopt},
      {{{"camera_directive", "Dolly_Zoom"}}, "Dolly Zoom", std::nullopt},
      {{{"camera_directive", "auto"}, {"lens", "35mm"}}, "35mm cinema lens", std::nullopt},
      {{{"camera_move", "orbit"}, {"shot_size", "close_up"}, {"camera_tracking", "subject_locked"}},
       "smooth orbit left around the subject, close up framing, keep the main subject consistently framed and in "
       "sharp focus",
       std::nullopt},
      // A number in the first move key is not looked past.
      {{{"camera_directive", 3}, {"shot_directive", "pan_left"}}, std::nullopt, std::nullopt},
      {{{"lens", "AUTO"}, {"camera_speed", "slow"}}, "slow camera speed", std::nullopt},
      {{{"scene_directive", "a harbour at dawn"}, {"look_preset", "Anime"}}, std::nullopt,
       "a harbour at dawn; look: coherent high-quality anime rendering with stable linework"},
      {{{"visual_look", "Teal Dusk"}}, std::nullopt, "Look: Teal Dusk"},
      {{{"scene_prompt", "  "}, {"look_preset", "auto"}}, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolve_camera_directive(c.request), c.camera) << c.request.dump();
    EXPECT_EQ(resolve_scene_directive(c.request), c.scene) << c.request.dump();
  }
  EXPECT_EQ(requested_previous_clip({{"previous_clip_path", "  "}, {"previous_video_path", "/media/outputs/a.mp4"}}),
            std::nullopt);
  EXPECT_EQ(requested_previous_clip({{"previous_clip_path", 4}, {"continue_from_video", " b.mp4 "}}), "b.mp4");
}

TEST(ShotDirectives, MotionPhysicsAndAudioWords) {
  EXPECT_EQ(video_motion_directive({{"motion", "Cinematic"}}),
            "natural cinematic subject motion with believable weight, inertia and secondary movement");
  EXPECT_EQ(video_motion_directive({{"motion", "slow_pan"}}), "slow pan");
  EXPECT_EQ(video_motion_directive({{"motion_directive", 2}, {"motion", "still"}}), std::nullopt);
  EXPECT_EQ(video_physics_directive({{"physics_preset", "none"}}), std::nullopt);
  EXPECT_TRUE(video_physics_directive({{"physical_consistency", "fluid smoke"}})->starts_with("water, liquid, fire"));
  EXPECT_EQ(video_audio_directive({{"speech_mode", "voice-over"}}),
            "Synchronized production audio; off-camera voice-over with no visible speaker; visible mouths remain "
            "naturally closed unless the scene description explicitly assigns dialogue; natural ambience and "
            "physically matched sound effects");
  EXPECT_EQ(video_audio_directive({{"audio_language", "French"}}), std::nullopt);
  EXPECT_EQ(video_audio_directive({{"generate_audio", true}, {"audio_language", "French"}, {"audio_prompt", "surf"}}),
            "Synchronized production audio; spoken language: French; surf");
}

TEST(NativeVideoWording, IdentityModesPromptAndNegative) {
  const std::filesystem::path face = "/m/uploads/face.png", frame = "/m/uploads/start.png";
  struct Case {
    const char* what;
    json request;
    std::optional<std::filesystem::path> identity, first;
    std::string mode;
    bool identity_sentence;
  };
  const Case cases[] = {
      {"only an identity reference, sent as the first frame", {{"identity_reference_path", "face.png"}}, face, face,
       "identity_as_first_frame", true},
      {"a separate first frame", {{"identity_reference_path", "face.png"}, {"first_frame", "start.png"}}, face, frame,
       "separate_identity_not_injected", true},
      {"the same, unlocked",
       {{"identity_reference_path", "face.png"}, {"first_frame", "start.png"}, {"identity_lock", false}}, face, frame,
       "disabled", false},
      {"locked with no image", {{"identity_lock", true}}, std::nullopt, std::nullopt, "prompt_only", false},
      {"locked on a continuity frame", {{"identity_lock", true}}, std::nullopt, frame, "first_frame_subject_lock", true},
      {"a reference outside the media folders", {{"identity_reference", "/etc/face.png"}}, std::nullopt, std::nullopt,
       "prompt_only", false},
  };
  for (const Case& c : cases) {
    const NativeVideoWording w = native_video_wording(c.request, " waves ", false, c.identity, c.first);
    EXPECT_EQ(w.identity_conditioning_mode, c.mode) << c.what;
    EXPECT_EQ(w.prompt.find("Keep the exact same subject identity") != std::string::npos, c.identity_sentence)
        << c.what;
  }

  const json shot{{"camera_directive", "push_in"},  {"motion", "subtle"},       {"physics_preset", "rigid_contact"},
                  {"scene_directive", "low tide"}, {"people_allowed", false}, {"speech_mode", "no_speech"},
                  {"negative_prompt", " fog "}};
  const NativeVideoWording wan = native_video_wording(shot, "waves", false, std::nullopt, std::nullopt);
  EXPECT_EQ(wan.prompt,
            "waves. Camera: slow controlled dolly in. Motion: subtle physically plausible subject motion with stable "
            "proportions. Physical consistency: rigid objects preserve volume and shape; contacts, support, momentum, "
            "gravity and collision response remain coherent; no interpenetration, teleportation, floating or "
            "unexplained deformation. Scene direction: low tide. coherent environmental motion, stable architecture "
            "and object geometry, vacant unobstructed space, sharp material detail, cinematic temporal continuity");
  EXPECT_TRUE(wan.negative_prompt.starts_with("fog, flicker, jitter")) << wan.negative_prompt;
  // The audio wording is LTX 2.3's alone; every family reports it.
  const NativeVideoWording ltx = native_video_wording(shot, "waves", true, std::nullopt, std::nullopt);
  EXPECT_NE(ltx.prompt.find("Scene direction: low tide. Synchronized production audio; no spoken words"),
            std::string::npos);
  EXPECT_EQ(wan.directives.audio, ltx.directives.audio);
  const NativeVideoWording plain =
      native_video_wording({{"negative_prompt", "  "}, {"people_allowed", "false"}}, "waves", false, std::nullopt,
                           std::nullopt);
  EXPECT_TRUE(plain.negative_prompt.starts_with("flicker, jitter"));
  EXPECT_TRUE(plain.prompt.ends_with("coherent motion, stable identity, consistent anatomy and geometry, sharp "
                                     "material detail, cinematic temporal continuity"));
}

// Names of the performer leave an identity engine's prompt, in any case, once per occurrence; the
// replacement's own words are not searched again.
TEST(ShotDirectives, PerformerNamesLeaveTheIdentityPrompt) {
  struct Case {
    json request;
    const char* prompt;
    const char* out;
  };
  const Case cases[] = {
      {{{"performer_name", "Ada Quill"}}, "  ADA QUILL sings; ada quill bows ", "the man sings; the man bows"},
      {{{"performer_name", "  "}}, "Ada sings", "Ada sings"},
      {{{"performer_name", 4}, {"subject_name", "Ada"}}, "Ada, adamant", "the man, the manmant"},
      // Each name is one pass in its turn, over what the passes before it left.
      {{{"identity_name", "Bo"}, {"artist_name", "man"}}, "Bo and Bo", "the the man and the the man"},
      {{{"artist_name", "Cy"}}, "a Recognisable Cy, recognizable", "a single clearly visible the man, single clearly visible"},
      {json::object(), " plain ", "plain"},
  };
  for (const Case& c : cases) EXPECT_EQ(neutralize_performer_names(c.prompt, c.request), c.out) << c.request.dump();
}

}  // namespace
}  // namespace sivo::media
