// What a native video request says to the model: the shot directives, the identity lock and how
// the identity reference conditions the clip, the composed prompt and the negative prompt.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace sivo::media {

struct NativeVideoDirectives {
  std::optional<std::string> camera, motion, physics, scene, audio;
};

struct NativeVideoWording {
  NativeVideoDirectives directives;
  std::optional<std::string> identity_reference;  // the request's text
  bool identity_lock = false;
  bool identity_reference_injected = false;
  // "disabled", "identity_as_first_frame", "separate_identity_not_injected",
  // "first_frame_subject_lock" or "prompt_only".
  std::string identity_conditioning_mode = "disabled";
  std::string prompt;
  std::string negative_prompt;
};

// `identity` is the identity reference resolved inside the media folders (none when it does not
// resolve), `first_frame` the path of the first frame that is sent; `ltx23` adds the audio wording.
NativeVideoWording native_video_wording(const nlohmann::json& request, std::string_view prompt, bool ltx23,
                                        const std::optional<std::filesystem::path>& identity,
                                        const std::optional<std::filesystem::path>& first_frame);

// The identity reference a request names (its text, not yet resolved).
std::optional<std::string> requested_identity_reference(const nlohmann::json& request);
// The explicit first frame a request names (its frame keys only, not its references).
std::optional<std::string> explicit_first_frame(const nlohmann::json& request);

}  // namespace sivo::media
