#include "media/video/native_video_prompt.h"

#include <vector>

#include "core/text.h"
#include "media/video/shot_directives.h"
#include "media/video/video_request.h"

namespace sivo::media {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr std::string_view kDefaultNegative =
    "flicker, jitter, temporal inconsistency, face drift, identity drift, morphing, melting features, distorted "
    "anatomy, malformed hands, fused fingers, extra fingers, duplicate limbs, changing clothing, changing materials, "
    "blurry, low detail, oversmoothed skin, text, watermark";

// The first present key's value, when it is a boolean.
std::optional<bool> first_present_bool(const json& request, std::initializer_list<const char*> keys) {
  if (!request.is_object()) return std::nullopt;
  for (const char* key : keys)
    if (const auto it = request.find(key); it != request.end())
      return it->is_boolean() ? std::optional<bool>(it->get<bool>()) : std::nullopt;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> explicit_first_frame(const json& request) {
  return first_request_text(request, {"first_frame_path", "first_frame", "start_frame_path", "start_frame",
                                 "start_image_path", "start_image"});
}

std::optional<std::string> requested_identity_reference(const json& request) {
  return first_request_text(
      request, {"identity_reference_path", "identity_reference", "subject_reference_path", "character_reference_path"});
}

NativeVideoWording native_video_wording(const json& request, std::string_view prompt, bool ltx23,
                                        const std::optional<fs::path>& identity,
                                        const std::optional<fs::path>& first_frame) {
  NativeVideoWording w;
  w.directives = {resolve_camera_directive(request), video_motion_directive(request),
                  video_physics_directive(request), resolve_scene_directive(request), video_audio_directive(request)};
  w.identity_reference = requested_identity_reference(request);
  // Without a boolean lock the lock follows whether an identity reference is named.
  w.identity_lock = first_present_bool(request, {"identity_lock", "preserve_identity"})
                        .value_or(w.identity_reference.has_value());
  bool fallback = false;
  if (identity && first_frame) {
    std::error_code ec;
    w.identity_reference_injected = *identity == *first_frame || fs::equivalent(*identity, *first_frame, ec);
    if (!w.identity_lock)
      w.identity_conditioning_mode = "disabled";
    else if (w.identity_reference_injected)
      w.identity_conditioning_mode = "identity_as_first_frame";
    else
      fallback = true;
  } else {
    w.identity_conditioning_mode = "disabled";
    fallback = w.identity_lock;
  }
  if (fallback) {
    if (w.identity_reference && explicit_first_frame(request))
      w.identity_conditioning_mode = "separate_identity_not_injected";
    else if (first_frame)
      w.identity_conditioning_mode = "first_frame_subject_lock";
    else
      w.identity_conditioning_mode = "prompt_only";
  }

  std::vector<std::string> parts{std::string(text::trim(prompt))};
  if (w.directives.camera) parts.push_back("Camera: " + *w.directives.camera);
  if (w.directives.motion) parts.push_back("Motion: " + *w.directives.motion);
  if (w.directives.physics) parts.push_back("Physical consistency: " + *w.directives.physics);
  if (w.directives.scene) parts.push_back("Scene direction: " + *w.directives.scene);
  if (ltx23 && w.directives.audio) parts.push_back(*w.directives.audio);
  if (w.identity_lock && first_frame)
    parts.emplace_back(
        "Keep the exact same subject identity, facial structure, body proportions, clothing, colours, materials and "
        "distinctive details from the reference throughout every frame");
  const auto people = request.is_object() ? request.find("people_allowed") : request.end();
  const bool no_people = request.is_object() && people != request.end() && people->is_boolean() && !people->get<bool>();
  parts.emplace_back(no_people ? "coherent environmental motion, stable architecture and object geometry, vacant "
                                 "unobstructed space, sharp material detail, cinematic temporal continuity"
                               : "coherent motion, stable identity, consistent anatomy and geometry, sharp material "
                                 "detail, cinematic temporal continuity");
  for (const std::string& part : parts) w.prompt += (w.prompt.empty() ? "" : ". ") + part;

  std::optional<std::string> negative;
  if (request.is_object())
    for (const char* key : {"negative_prompt", "negative"})
      if (const auto it = request.find(key); it != request.end()) {
        if (it->is_string() && !text::trim(it->get_ref<const std::string&>()).empty())
          negative = std::string(text::trim(it->get_ref<const std::string&>()));
        break;
      }
  w.negative_prompt = negative ? *negative + ", " + std::string(kDefaultNegative) : std::string(kDefaultNegative);
  return w;
}

}  // namespace sivo::media
