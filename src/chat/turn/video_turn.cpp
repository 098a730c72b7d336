#include "chat/turn/video_turn.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include "core/text.h"

namespace sivo::chat {
namespace {

using nlohmann::json;

std::optional<double> decimal(std::string_view word) {
  if (word.empty()) return std::nullopt;
  double out = 0;
  const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), out);
  if (ec != std::errc() || end != word.data() + word.size() || !std::isfinite(out)) return std::nullopt;
  return out;
}

std::optional<double> number_word(std::string_view word) {
  static constexpr std::string_view kWords[] = {"one", "two",   "three", "four", "five",
                                                "six", "seven", "eight", "nine", "ten"};
  for (size_t i = 0; i < std::size(kWords); ++i)
    if (word == kWords[i]) return static_cast<double>(i + 1);
  return decimal(word);
}

bool digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<double> spoken_video_seconds(std::string_view prompt) {
  // A "." between two digits is a decimal point and stays; every other ",", "." and "-" parts words.
  std::string lower = text::ascii_lower(prompt);
  for (size_t i = 0; i < lower.size(); ++i) {
    const char c = lower[i];
    const bool decimal_point =
        c == '.' && i > 0 && i + 1 < lower.size() && digit(lower[i - 1]) && digit(lower[i + 1]);
    if ((c == ',' || c == '.' || c == '-') && !decimal_point) lower[i] = ' ';
  }
  std::vector<std::string_view> words;
  for (std::string_view rest = lower; !rest.empty();) {
    const size_t start = rest.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const size_t end = rest.find_first_of(" \t\r\n");
    words.push_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
  std::optional<double> found;
  for (size_t i = 0; i + 1 < words.size() && !found; ++i) {
    const std::string_view unit = words[i + 1];
    if (unit != "s" && unit != "sec" && unit != "secs" && unit != "second" && unit != "seconds" &&
        unit != "clip")
      continue;
    found = number_word(words[i]);
  }
  for (size_t i = 0; i < words.size() && !found; ++i)
    if (words[i].size() > 1 && words[i].ends_with('s'))
      found = decimal(words[i].substr(0, words[i].size() - 1));
  if (!found) return std::nullopt;
  return std::clamp(*found, 1.0, 10.0);
}

VideoEditDirectives video_edit_directives(std::string_view prompt) {
  struct Row {
    std::initializer_list<std::string_view> words;
    std::string_view directive;
  };
  static const Row kScene[] = {
      {{"fire", "flame"}, "add realistic fire/flame effects that interact with local light and smoke"},
      {{"smoke"}, "add volumetric smoke that follows the scene motion"},
      {{"lightning"}, "add brief realistic lightning flashes with matching illumination"},
      {{"background", "environment"},
       "change only the requested environment/background while keeping the subject stable"},
      {{"style", "restyle", "cinematic"}, "apply the requested style consistently across all frames"},
  };
  static const Row kCamera[] = {
      {{"orbit"}, "subtle orbiting camera move while preserving subject continuity"},
      {{"dolly"}, "smooth dolly camera move without changing subject identity"},
      {{"zoom"}, "controlled cinematic zoom with stable framing"},
      {{"angle", "camera"}, "adjust camera perspective only as requested, keeping the subject recognizable"},
      {{"3d", "depth"}, "add depth-aware parallax and 3D-feeling motion without distorting the subject"},
  };
  const std::string lower = text::ascii_lower(prompt);
  auto holds = [&lower](const Row& row) {
    return std::any_of(row.words.begin(), row.words.end(),
                       [&lower](std::string_view w) { return lower.find(w) != std::string::npos; });
  };
  VideoEditDirectives out;
  for (const Row& row : kScene)
    if (holds(row))
      out.scene = out.scene ? *out.scene + "; " + std::string(row.directive) : std::string(row.directive);
  for (const Row& row : kCamera)
    if (holds(row)) {
      out.camera = std::string(row.directive);
      break;
    }
  return out;
}

json chat_video_request(const VideoTurnInputs& in) {
  json request = json::object();
  if (in.video_path)
    request["prompt"] = fmt::format(
        "Video edit from the attached reference clip. Preserve the person's identity, face, clothing, body "
        "scale, "
        "timing, and original motion continuity unless the user explicitly changes them. Apply this edit: "
        "{}. Keep "
        "the shot physically plausible, temporally stable, high-detail, realistic, no flicker, no identity "
        "drift, no "
        "warped hands or face.",
        in.prompt);
  else if (in.image_path)
    request["prompt"] = fmt::format(
        "Animate the attached reference image into a short video. Preserve the main subject identity, "
        "composition, "
        "colors, and key details while adding natural motion. User direction: {}. Cinematic, temporally "
        "stable, "
        "high-detail, no flicker, no warped face or hands.",
        in.prompt);
  else
    request["prompt"] = in.prompt;
  if (in.plan) {
    request["width"] = in.plan->width;
    request["height"] = in.plan->height;
    request["frames"] = in.plan->frames;
    request["steps"] = in.plan->steps;
    request["cfg"] = in.plan->cfg;
    request["shift"] = in.plan->shift;
    request["scheduler"] = in.plan->scheduler;
  }
  if (auto seconds = spoken_video_seconds(in.prompt)) {
    request["seconds"] = *seconds;
    request["duration_seconds"] = std::lround(*seconds);
  }
  if (in.image_path) request["image_path"] = *in.image_path;
  if (in.video_path) {
    request["previous_video_path"] = *in.video_path;
    request["sequence_mode"] = "edit";
    request["svi_enabled"] = true;
    const VideoEditDirectives directives = video_edit_directives(in.prompt);
    if (directives.scene) request["scene_directive"] = *directives.scene;
    if (directives.camera) request["camera_directive"] = *directives.camera;
    if (!in.image_path && in.continuity_frame) request["first_frame_path"] = *in.continuity_frame;
  }
  std::string engine = in.native_video_installed ? "native_neural" : "mini_sd_video";
  const json& policy = in.device_policy;
  if (policy.is_object()) {
    auto text_at = [&](std::initializer_list<const char*> path) -> std::string {
      const json* node = &policy;
      for (const char* key : path) {
        if (!node->is_object() || !node->contains(key)) return "";
        node = &(*node)[key];
      }
      return node->is_string() ? text::ascii_lower(node->get<std::string>()) : "";
    };
    std::string mode = text_at({"video_generation_mode"});
    if (mode.empty()) mode = text_at({"limits", "video_generation_mode"});
    bool true_local = false;
    for (const json* holder : {&policy, policy.contains("limits") ? &policy["limits"] : nullptr,
                               policy.contains("capabilities") ? &policy["capabilities"] : nullptr})
      if (holder && holder->is_object())
        if (auto t = holder->find("true_local_video_model"); t != holder->end() && t->is_boolean()) {
          true_local = t->get<bool>();
          break;
        }
    if (mode == "none" || mode == "paused" || mode == "unavailable")
      engine = "none";
    else if (mode == "mini_sd_video" || mode == "mini_sd" || mode == "sd_frame_synthesis" ||
             mode == "sd_keyframe_motion" || mode == "keyframe_motion")
      engine = "mini_sd_video";
    else
      engine = in.native_video_installed && true_local ? "native_neural" : "mini_sd_video";
    request["device_profile"] = "phone";
    auto whole = [](const json& v) {
      return static_cast<uint64_t>(std::clamp(v.get<double>(), 0.0, 4294967295.0));
    };
    if (auto px = policy.find("max_local_video_px"); px != policy.end() && px->is_number())
      request["mini_sd_max_px"] = whole(*px);
    if (auto fps = policy.find("max_local_video_fps"); fps != policy.end() && fps->is_number()) {
      request["fps"] = whole(*fps);
      request["frame_rate"] = whole(*fps);
    }
    if (auto cap = policy.find("max_local_video_seconds"); cap != policy.end() && cap->is_number()) {
      const double limit = cap->get<double>();
      double asked = limit;
      if (request.contains("seconds")) asked = request["seconds"].get<double>();
      const double seconds = std::min(asked, limit);
      request["seconds"] = seconds;
      request["duration_seconds"] = std::max<long>(1, std::lround(seconds));
    }
  }
  request["engine"] = engine;
  return request;
}

std::string video_turn_status(const VideoTurnInputs& in) {
  if (in.video_path) return "Preparing a local video edit from the attached clip...\n";
  if (in.image_path) return "Animating the attached image locally...\n";
  return "Generating video locally...\n";
}

std::string video_turn_reply(const VideoTurnInputs& in, const json& result) {
  // Any error the engine reports is a failure, whatever its shape: an error object must not read
  // as a queued render.
  if (auto e = result.find("error"); e != result.end() && !e->is_null()) {
    const std::string said =
        e->is_string() ? e->get<std::string>() : e->dump(-1, ' ', false, json::error_handler_t::replace);
    const std::string lower = text::ascii_lower(said);
    auto has = [&](const char* w) { return lower.find(w) != std::string::npos; };
    const std::string reason =
        has("comfyui") || has("connection refused") || has("error sending request") || has("unreachable")
            ? "the local video runtime is not started on this machine"
        : has("model") && (has("missing") || has("not found"))
            ? "the local video model pack is not fully installed"
            : "the local video runtime needs attention before it can render";
    return fmt::format(
        "{}, but I couldn't start the {} yet because {}.\n\nNext step: open [Media "
        "Studio](/dashboard.html?tab=media), "
        "start or install the local video pack, then send the same prompt again. I did not claim the video "
        "was "
        "rendered.",
        in.video_path ? "Preparing a local video edit from the attached clip is ready"
                      : "Preparing local video generation is ready",
        in.video_path ? "video edit" : "video generation", reason);
  }
  const std::string url = result.is_object() && result.contains("url") && result["url"].is_string()
                              ? result["url"].get<std::string>()
                              : std::string();
  if (!url.empty()) {
    const auto named = result.find("engine");
    const std::string engine = named != result.end() && named->is_string() ? named->get<std::string>() : "";
    const std::string note = engine == "mini_sd_video"
                                 ? "I used the low-memory local path: several identity-locked native Stable "
                                   "Diffusion frames synthesised "
                                   "into a short motion clip. No cloud and no second heavyweight video model."
                             : engine == "sd_keyframe_motion"
                                 ? "I used the explicit photo-motion draft: one native Stable Diffusion "
                                   "keyframe animated with a local "
                                   "camera move. No cloud and no second heavyweight video model."
                                 : "Rendered by the dedicated local neural video runtime.";
    return fmt::format("Done \u2014 here's your local video.\n\n[Open video]({})\n\n{}\n\nPrompt: {}", url,
                       note, in.prompt);
  }
  std::string id = "unknown";
  if (result.is_object())
    if (auto p = result.find("prompt_id"); p != result.end()) {
      // A runtime may number its queue: the id is shown as text either way.
      if (p->is_string())
        id = p->get<std::string>();
      else if (p->is_number())
        id = p->dump();
    }
  if (in.video_path)
    return fmt::format(
        "Local video edit queued. I\u2019ll use the attached clip as the continuity reference, keep "
        "identity/motion "
        "stable, and apply the requested edit. Prompt ID: {}. Check the media gallery for the finished file.",
        id);
  if (in.image_path)
    return fmt::format(
        "Reference animation queued successfully. Prompt ID: {}. Check the media gallery for the finished "
        "file.",
        id);
  return fmt::format(
      "Video queued successfully. Prompt ID: {}. Check the media gallery for the finished file.", id);
}

}  // namespace sivo::chat
