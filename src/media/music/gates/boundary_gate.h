// The continuation boundary gate: a shot that continues the previous shot's motion must open on
// that shot's last frame. The previous accepted clip's final frame is scaled to cover the new
// clip's canvas and centre-cropped to it (as the renderer fills a frame), then compared with the
// new clip's first decoded frame by ffmpeg's SSIM; below 0.72 the take visibly jumps and is
// rejected.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/env.h"
#include "core/result.h"

namespace sivo::media::music {

inline constexpr double kMinimumBoundarySsim = 0.72;

// The overall value of ffmpeg's SSIM report ("All:0.925 (11.2)"), none when there is none or it is
// not a finite number.
std::optional<double> parse_ssim_all(std::string_view output);

// The filter comparing the covered, cropped frame with the clip's first frame.
std::string boundary_ssim_filter(uint32_t width, uint32_t height);

// The boundary record {ok, ssim, minimum_ssim, previous_final_frame, candidate_video, policy} of a
// passing clip, or why the take is rejected. Both files must already be resolved inside the media
// folders. Blocking.
Result<nlohmann::json> run_continuation_boundary_gate(const std::filesystem::path& previous_final_frame,
                                                      const std::filesystem::path& clip,
                                                      const Env& env = ProcessEnv::instance());

}  // namespace sivo::media::music
