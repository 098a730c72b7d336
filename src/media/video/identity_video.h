// The readings of a request that the identity video engines (Stand-In, Wan2.2-Animate) run on:
// frame counts, sampler settings, the prompt, whether the camera must travel, and whether the
// adapter's receipt proves the driving video qualified. Pure functions of the request and the
// settings; the engines themselves are in video_engines.h.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/env.h"

namespace sivo::media {

// Stand-In: 16 frames a second over 1 to 5 s, of the form 4k+1, 17 to 81.
uint32_t standin_frame_count_for(double seconds);
// Wan2.2-Animate: 30 frames a second over 1 to 5 s, of the form 4k+1, 17 to 49.
uint32_t wan_animate_frame_count_for(double seconds);

struct StandInSettings {
  bool distilled = false;  // the distilled bf16 base is installed
  uint32_t frames = 49;
  uint32_t steps = 8;
  double cfg = 1.0;
  std::string base_format = "compact_fp8";
  std::filesystem::path official_base_path;
  double sigma_shift = 5.0, switch_boundary = 0.875;
  std::string vram_limit_gib = "14.5";
};
// The request's length, steps and guidance, else the settings' (SIVO_STANDIN_STEPS,
// SIVO_STANDIN_CFG), else the base's defaults; the base format and paths from the root's files.
StandInSettings standin_settings(const nlohmann::json& request, const Env& env = ProcessEnv::instance());
// The prompt without performer names, then the camera, motion, physics and scene directives and
// the identity closing, joined by ". ".
std::string standin_prompt(const nlohmann::json& request, const std::string& prompt);
// A camera directive asks for travel unless it is locked, tripod, static or none; no directive
// is a locked camera.
bool standin_camera_travel(const nlohmann::json& request);

struct WanAnimateSettings {
  bool replace = true;  // the person replaces the driver's performer in its own scene
  uint32_t steps = 20;
  uint32_t frames = 49;
  std::string resolution = "640*360";
  std::string negative_prompt;
};
WanAnimateSettings wan_animate_settings(const nlohmann::json& request);
// Why the adapter's receipt does not prove that the driving video qualified, or nothing.
std::optional<std::string> wan_animate_driver_refusal(const nlohmann::json& receipt);

}  // namespace sivo::media
