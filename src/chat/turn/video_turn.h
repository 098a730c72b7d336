// A chat turn that asks for a video: the video request built from the message (its prompt, a
// duration said in words, the attached image or clip, the engine the device can run) and the
// reply that links the clip or says why none was made.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "media/video/video_settings.h"

namespace sivo::chat {

// The duration a message says ("a 5 second clip", "ten seconds", "1.5 second", "3s"), within
// 1..10; none when it says none. Decimal numbers stay whole.
std::optional<double> spoken_video_seconds(std::string_view prompt);

// What an edit of an attached clip asks of the scene and the camera, from the words of its prompt:
// every scene directive whose words it holds (joined with "; "), and the first camera directive.
struct VideoEditDirectives {
  std::optional<std::string> scene;
  std::optional<std::string> camera;
};
VideoEditDirectives video_edit_directives(std::string_view prompt);

struct VideoTurnInputs {
  std::string prompt;  // trimmed
  std::optional<std::string> image_path, video_path;
  std::optional<std::string> continuity_frame;  // the last moment of the attached clip, as a still
  bool native_video_installed = false;
  // The clip's size, frames, steps, cfg, shift and scheduler from the person's video defaults.
  std::optional<media::ComfyVideoSettings> plan;
  nlohmann::json device_policy;  // null when the client sent none
};
nlohmann::json chat_video_request(const VideoTurnInputs& in);

// The status line sent before the render.
std::string video_turn_status(const VideoTurnInputs& in);
// The reply for the render's result: a link to the clip, or why it was not made.
std::string video_turn_reply(const VideoTurnInputs& in, const nlohmann::json& result);

}  // namespace sivo::chat
