// Reading a video request: which engine family runs it, its quality tier, its numbers (a JSON
// number or a numeric text), its first and last frames, and the frame-size and timing rules the
// engines share.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace sivo::media {

enum class VideoFamily { mini_sd, keyframe_motion, native_neural, mobilewan, standin, wan_animate };

// `video_engine`, else `engine` (a present key that is not text gives the default), trimmed and
// lower-cased; "native_neural" by default.
std::string requested_video_engine(const nlohmann::json& request);
// The family an engine name belongs to; none for a name no family accepts. The mini-SD family of
// the swap holds both mini-SD frame synthesis and keyframe motion.
std::optional<VideoFamily> video_engine_family(std::string_view engine);
// `quality_tier`, else `quality`, else `profile`, trimmed and lower-cased; "quality" by default.
std::string media_quality_tier(const nlohmann::json& request);

// The first of `keys` whose value is text, trimmed; that text decides even when it is blank (then
// absent), and keys of other types are passed over.
std::optional<std::string> first_request_text(const nlohmann::json& request, std::initializer_list<const char*> keys);
// For each key in order: a JSON number, or a text that parses as a decimal number.
std::optional<double> request_number(const nlohmann::json& request, std::initializer_list<const char*> keys);
// The first frame the request names (its frame keys, then its identity references, then its first
// reference image); the last frame it names.
std::optional<std::string> requested_first_frame(const nlohmann::json& request);
std::optional<std::string> requested_last_frame(const nlohmann::json& request);

// Numbers written as the shortest decimal that reads back the same ("5", "1.5").
std::string shortest_decimal(double value);

struct KeyframeTiming {
  double seconds = 5;
  uint32_t fps = 12;
  uint32_t frames = 60;
  double zoom_step = 0.12;
  uint32_t zoom_denominator = 59;
  uint32_t width = 0, height = 0;
};
// The keyframe-motion clip for a request and the image plan's size: 1 to 10 s, 8 to 24 fps, the
// size within 768 on the long side, even and at least 64.
KeyframeTiming keyframe_motion_timing(const nlohmann::json& request, uint32_t plan_width,
                                      uint32_t plan_height);
// The cross-fade of a first and last frame: its length and where it starts.
std::pair<double, double> keyframe_crossfade(double seconds, uint32_t fps);

}  // namespace sivo::media
