// The shot words of a video request turned into the plain English the video models follow: the
// camera directive (a move and its lens, framing, speed, stabilization and tracking), the scene
// directive (scene text and look), the subject-motion and physical-consistency directives, the
// audio directive, and the previous clip a request continues. Pure readings of the request JSON;
// none can fail.
#pragma once

#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace sivo::media {

// The first of `keys` holding text, trimmed, underscores made blanks, case kept; absent when empty
// or "auto" in any case.
std::optional<std::string> directive_part(const nlohmann::json& request, std::initializer_list<const char*> keys);

std::optional<std::string> resolve_camera_directive(const nlohmann::json& request);
std::optional<std::string> resolve_scene_directive(const nlohmann::json& request);
// The clip a request continues: the first of its previous-clip keys that holds text, trimmed;
// blank text counts as absent without looking further.
std::optional<std::string> requested_previous_clip(const nlohmann::json& request);

std::optional<std::string> video_motion_directive(const nlohmann::json& request);
std::optional<std::string> video_physics_directive(const nlohmann::json& request);
std::optional<std::string> video_audio_directive(const nlohmann::json& request);

// The prompt of an engine whose identity comes from reference images: trimmed, every occurrence
// of the request's performer, identity, subject or artist name (ASCII case ignored) made "the
// man", then "recognisable" and "recognizable" made "single clearly visible". Each replacement is
// one left-to-right pass; what it wrote is not searched again.
std::string neutralize_performer_names(std::string_view prompt, const nlohmann::json& request);

}  // namespace sivo::media
