// A video turn's request from the message: the duration said in words (decimals kept whole), the
// attachments, the engine the device policy allows; and the reply for a clip or a failure.
#include "chat/turn/video_turn.h"

#include <gtest/gtest.h>

namespace sivo::chat {
namespace {

using nlohmann::json;

TEST(VideoTurn, DurationFromTheWords) {
  struct Case {
    const char* prompt;
    std::optional<double> seconds;
  };
  const std::vector<Case> cases{
      {"a 5 second clip of waves", 5},
      {"a 1.5 second clip", 1.5},
      {"twelve seconds of rain", std::nullopt},
      {"a 30 sec video", 10},
      {"0 seconds", 1},
      {"a 3s loop", 3},
      {"make it ten seconds, please", 10},
      {"waves at 5pm.", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(spoken_video_seconds(c.prompt), c.seconds) << c.prompt;
}

TEST(VideoTurn, RequestFromMessageAttachmentsAndPolicy) {
  VideoTurnInputs plain;
  plain.prompt = "a 5 second clip of waves";
  const json request = chat_video_request(plain);
  EXPECT_EQ(request["prompt"], "a 5 second clip of waves");
  EXPECT_EQ(request["seconds"], 5.0);
  EXPECT_EQ(request["duration_seconds"], 5);
  EXPECT_EQ(request["engine"], "mini_sd_video");
  EXPECT_FALSE(request.contains("width")) << "no plan, no plan values";

  // The plan's seven values go out as they were resolved.
  VideoTurnInputs planned = plain;
  planned.plan = media::resolve_comfyui_video_settings({}, {{"model_type", "ltx"}, {"prompt", "waves"}});
  const json with_plan = chat_video_request(planned);
  EXPECT_EQ(with_plan["width"], 832);
  EXPECT_EQ(with_plan["height"], 480);
  EXPECT_EQ(with_plan["frames"], 121);
  EXPECT_EQ(with_plan["steps"], 24);
  EXPECT_EQ(with_plan["cfg"], 4.0);
  EXPECT_EQ(with_plan["shift"], 8.0);
  EXPECT_EQ(with_plan["scheduler"], "simple");
  EXPECT_EQ(with_plan["seconds"], 5.0) << "the spoken length stays beside the plan";

  VideoTurnInputs edit;
  edit.prompt = "add smoke";
  edit.video_path = "/media/outputs/a.mp4";
  edit.continuity_frame = "/data/outputs/last.png";
  edit.native_video_installed = true;
  const json edited = chat_video_request(edit);
  EXPECT_TRUE(
      edited["prompt"].get<std::string>().starts_with("Video edit from the attached reference clip."));
  EXPECT_EQ(edited["previous_video_path"], "/media/outputs/a.mp4");
  EXPECT_EQ(edited["sequence_mode"], "edit");
  EXPECT_EQ(edited["first_frame_path"], "/data/outputs/last.png");
  EXPECT_EQ(edited["engine"], "native_neural");

  VideoTurnInputs phone = plain;
  phone.native_video_installed = true;
  phone.device_policy = json{{"limits", {{"true_local_video_model", true}}},
                             {"max_local_video_seconds", 3},
                             {"max_local_video_fps", 10.7}};
  const json capped = chat_video_request(phone);
  EXPECT_EQ(capped["engine"], "native_neural");
  EXPECT_EQ(capped["seconds"], 3.0);
  EXPECT_EQ(capped["duration_seconds"], 3);
  EXPECT_EQ(capped["fps"], 10);
  EXPECT_EQ(capped["device_profile"], "phone");
  phone.device_policy = json{{"video_generation_mode", "Paused"}};
  EXPECT_EQ(chat_video_request(phone)["engine"], "none");
}

// An edit of an attached clip says what it asks of the scene and the camera; a new clip or an
// animated picture carries neither.
TEST(VideoTurn, SceneAndCameraDirectivesOfAnEdit) {
  struct Case {
    const char* prompt;
    std::optional<std::string> scene, camera;
  };
  const Case cases[] = {
      {"add smoke and a cinematic style, orbit around her",
       "add volumetric smoke that follows the scene motion; apply the requested style consistently across "
       "all "
       "frames",
       "subtle orbiting camera move while preserving subject continuity"},
      {"Set the BACKGROUND on fire and ZOOM in, then dolly out",
       "add realistic fire/flame effects that interact with local light and smoke; change only the requested "
       "environment/background while keeping the subject stable",
       "smooth dolly camera move without changing subject identity"},
      {"a lightning storm from a lower angle",
       "add brief realistic lightning flashes with matching illumination",
       "adjust camera perspective only as requested, keeping the subject recognizable"},
      {"give it more depth", std::nullopt,
       "add depth-aware parallax and 3D-feeling motion without distorting the subject"},
      {"make her smile", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    VideoTurnInputs edit;
    edit.prompt = c.prompt;
    edit.video_path = "/media/outputs/a.mp4";
    const json request = chat_video_request(edit);
    EXPECT_EQ(request.contains("scene_directive") ? std::optional<std::string>(request["scene_directive"])
                                                  : std::nullopt,
              c.scene)
        << c.prompt;
    EXPECT_EQ(request.contains("camera_directive") ? std::optional<std::string>(request["camera_directive"])
                                                   : std::nullopt,
              c.camera)
        << c.prompt;
  }
  for (const bool image : {true, false}) {
    VideoTurnInputs other;
    other.prompt = "add smoke and orbit around her";
    if (image) other.image_path = "/media/outputs/a.png";
    const json request = chat_video_request(other);
    EXPECT_FALSE(request.contains("scene_directive")) << "image " << image;
    EXPECT_FALSE(request.contains("camera_directive")) << "image " << image;
  }
}

TEST(VideoTurn, RepliesForClipAndFailure) {
  VideoTurnInputs in;
  in.prompt = "waves";
  const std::string done =
      video_turn_reply(in, json{{"url", "/media/outputs/v.mp4"}, {"engine", "sd_keyframe_motion"}});
  EXPECT_TRUE(done.starts_with(
      "Done \u2014 here's your local video.\n\n[Open video](/media/outputs/v.mp4)\n\nI used the "
      "explicit photo-motion draft"))
      << done;
  EXPECT_TRUE(done.ends_with("Prompt: waves"));
  const std::string failed = video_turn_reply(in, json{{"error", "Connection refused by runtime"}});
  EXPECT_TRUE(failed.starts_with(
      "Preparing local video generation is ready, but I couldn't start the video generation "
      "yet because the local video runtime is not started on this machine."))
      << failed;
  EXPECT_NE(
      video_turn_reply(in, json{{"error", "model file missing"}}).find("model pack is not fully installed"),
      std::string::npos);
}

// The engine's answer in shapes other than text members: an error of any kind is still the
// failure reply, and an engine named by something else than text is the neural runtime's note.
TEST(VideoTurn, ResultMembersOfOtherShapes) {
  struct Case {
    const char* name;
    json result;
    std::string part;
  };
  const std::vector<Case> cases{
      {"an error object", json{{"error", {{"message", "ComfyUI unreachable"}}}},
       "because the local video runtime is not started on this machine."},
      {"an error number", json{{"error", 500}},
       "because the local video runtime needs attention before it can render."},
      {"a null error with a clip", json{{"error", nullptr}, {"url", "/media/outputs/v.mp4"}},
       "[Open video](/media/outputs/v.mp4)"},
      {"an engine that is no text", json{{"url", "/media/outputs/v.mp4"}, {"engine", 3}},
       "Rendered by the dedicated local neural video runtime."},
  };
  for (const Case& c : cases) {
    VideoTurnInputs in;
    in.prompt = "waves";
    std::string reply;
    EXPECT_NO_THROW(reply = video_turn_reply(in, c.result)) << c.name;
    EXPECT_NE(reply.find(c.part), std::string::npos) << c.name << ": " << reply;
  }
}

TEST(VideoTurn, AQueuedRenderIsNamedByItsPromptIdWhateverItsKind) {
  struct Case {
    const char* name;
    std::optional<std::string> image;
    std::optional<std::string> video;
    json result;
    std::string reply;
  };
  const std::string gallery = ". Check the media gallery for the finished file.";
  const std::vector<Case> cases{
      {"a clip by text id", std::nullopt, std::nullopt, json{{"prompt_id", "p-7"}},
       "Video queued successfully. Prompt ID: p-7" + gallery},
      {"an animation without an id", "/m/a.png", std::nullopt, json::object(),
       "Reference animation queued successfully. Prompt ID: unknown" + gallery},
      {"an edit by number id", std::nullopt, "/m/c.mp4", json{{"prompt_id", 42}},
       "Local video edit queued. I\u2019ll use the attached clip as the continuity reference, keep "
       "identity/motion "
       "stable, and apply the requested edit. Prompt ID: 42" +
           gallery},
      {"an empty url is no clip", std::nullopt, std::nullopt, json{{"url", ""}, {"prompt_id", "q"}},
       "Video queued successfully. Prompt ID: q" + gallery},
  };
  for (const Case& c : cases) {
    VideoTurnInputs in;
    in.prompt = "waves";
    in.image_path = c.image;
    in.video_path = c.video;
    EXPECT_EQ(video_turn_reply(in, c.result), c.reply) << c.name;
  }
}

}  // namespace
}  // namespace sivo::chat
