#include "media/video/video_request.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "core/text.h"
#include "media/image/image_plan.h"

namespace sivo::media {
namespace {

using nlohmann::json;

std::optional<double> number_of(const json& value) {
  if (value.is_number()) return value.get<double>();
  if (!value.is_string()) return std::nullopt;
  const std::string_view text = text::trim(value.get_ref<const std::string&>());
  if (text.empty()) return std::nullopt;
  double out = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(out)) return std::nullopt;
  return out;
}


}  // namespace

std::optional<std::string> first_request_text(const json& request, std::initializer_list<const char*> keys) {
  if (!request.is_object()) return std::nullopt;
  for (const char* key : keys) {
    const auto it = request.find(key);
    if (it == request.end() || !it->is_string()) continue;
    const std::string_view text = text::trim(it->get_ref<const std::string&>());
    if (!text.empty()) return std::string(text);
    return std::nullopt;
  }
  return std::nullopt;
}

std::string requested_video_engine(const json& request) {
  for (const char* key : {"video_engine", "engine"}) {
    const auto it = request.is_object() ? request.find(key) : request.end();
    if (it == request.end()) continue;
    if (!it->is_string()) break;
    const std::string name = text::ascii_lower(text::trim(it->get_ref<const std::string&>()));
    return name.empty() ? "native_neural" : name;
  }
  return "native_neural";
}

std::optional<VideoFamily> video_engine_family(std::string_view e) {
  auto any = [e](std::initializer_list<std::string_view> names) {
    return std::find(names.begin(), names.end(), e) != names.end();
  };
  if (any({"mini_sd_video", "mini_sd", "sd_frame_synthesis"})) return VideoFamily::mini_sd;
  if (any({"sd_keyframe_motion", "keyframe_motion", "lightweight_motion", "motion_draft"}))
    return VideoFamily::keyframe_motion;
  if (any({"native_neural", "native_sd_video", "native_video", "wan", "wan2.2", "wan22"}))
    return VideoFamily::native_neural;
  if (any({"mobilewan", "mobilewan_diffusers"})) return VideoFamily::mobilewan;
  if (any({"standin", "stand-in", "standin_wan22_a14b"})) return VideoFamily::standin;
  if (any({"wan22_animate", "wan-animate", "wan2.2-animate"})) return VideoFamily::wan_animate;
  return std::nullopt;
}

std::string media_quality_tier(const json& request) {
  for (const char* key : {"quality_tier", "quality", "profile"}) {
    const auto it = request.is_object() ? request.find(key) : request.end();
    if (it == request.end()) continue;
    if (!it->is_string()) break;
    const std::string tier = text::ascii_lower(text::trim(it->get_ref<const std::string&>()));
    return tier.empty() ? "quality" : tier;
  }
  return "quality";
}

std::optional<double> request_number(const json& request, std::initializer_list<const char*> keys) {
  if (!request.is_object()) return std::nullopt;
  for (const char* key : keys)
    if (auto it = request.find(key); it != request.end())
      if (auto n = number_of(*it)) return n;
  return std::nullopt;
}

std::optional<std::string> requested_first_frame(const json& request) {
  if (!request.is_object()) return std::nullopt;
  if (auto t = first_request_text(request, {"first_frame_path", "first_frame", "start_frame_path", "start_frame",
                                    "start_image_path", "start_image"}))
    return t;
  if (auto t = first_request_text(request, {"identity_reference_path", "identity_reference", "subject_reference_path",
                                    "character_reference_path"}))
    return t;
  if (auto t = first_request_reference_image(request); t && !text::trim(*t).empty())
    return std::string(text::trim(*t));
  return std::nullopt;
}

std::optional<std::string> requested_last_frame(const json& request) {
  if (!request.is_object()) return std::nullopt;
  return first_request_text(request, {"last_frame_path", "last_frame", "end_frame_path", "end_frame",
                              "end_image_path", "end_image"});
}

std::string shortest_decimal(double value) { return fmt::format("{}", value); }

KeyframeTiming keyframe_motion_timing(const json& request, uint32_t plan_width, uint32_t plan_height) {
  KeyframeTiming t;
  // Only a JSON number counts here: the first present duration key decides, and a text is the
  // default.
  double seconds = 5;
  for (const char* key : {"seconds", "duration_seconds", "target_duration_seconds"}) {
    const auto it = request.is_object() ? request.find(key) : request.end();
    if (it == request.end()) continue;
    if (it->is_number()) seconds = it->get<double>();
    break;
  }
  t.seconds = std::clamp(std::isfinite(seconds) ? seconds : 5.0, 1.0, 10.0);
  uint64_t fps = 12;
  if (auto it = request.is_object() ? request.find("fps") : request.end();
      it != request.end() && it->is_number_integer() && it->get<int64_t>() >= 0)
    fps = it->get<uint64_t>();
  t.fps = static_cast<uint32_t>(std::clamp<uint64_t>(fps, 8, 24));
  t.frames = static_cast<uint32_t>(std::max<long>(1, std::lround(t.seconds * t.fps)));
  t.zoom_step = t.seconds <= 1.5 ? 0.085 : 0.12;
  t.zoom_denominator = std::max<uint32_t>(1, t.frames - 1);
  const double scale = std::min(1.0, 768.0 / std::max({plan_width, plan_height, 1u}));
  auto side = [scale](uint32_t v) {
    uint32_t s = static_cast<uint32_t>(v * scale);
    if (s < 65) s = 64;
    return s - (s % 2);
  };
  t.width = side(plan_width);
  t.height = side(plan_height);
  return t;
}

std::pair<double, double> keyframe_crossfade(double seconds, uint32_t fps) {
  const double fade = std::clamp(seconds, 0.12, 0.25);
  const double offset =
      std::min(seconds * 0.5, std::max(0.0, seconds - fade - 1.0 / std::max<uint32_t>(fps, 1)));
  return {fade, offset};
}

}  // namespace sivo::media
