// The timed shot plan of a music video, made before anything renders: the song cut into short
// generation windows at lyric and cue changes (snapped to the beat when the song's beats are
// known), each window's performer decision and engine, its texts, and the plan's summary, assembly
// contract and blockers. It reads only the request and the answers `PlanFacts` gives.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <tuple>

#include "core/result.h"

namespace sivo::media::music {

inline constexpr size_t kMaxPlanWindows = 160;
inline constexpr std::string_view kPlanSchema = "sivo.music_video_project.v1";
inline constexpr std::string_view kLtxModelFile = "ltx-2.3-22b-dev-Q4_K_M.gguf";
inline constexpr std::string_view kWanModelFile = "wan2.2_ti2v_5B_fp16.safetensors";

// What the plan asks of the node: the Wan-Animate runtime's readiness, how many identity photos
// the request lists, whether a model file is installed, whether the node's media runtime loads a
// model file of that name (a model it cannot load would fail every take named for it), and the
// Stand-In runtime's readiness (asked only when the plan has identity shots with that engine).
struct PlanFacts {
  bool wan_animate_ready = false;
  size_t identity_reference_count = 0;
  std::function<bool(std::string_view)> model_installed;
  std::function<bool(std::string_view)> model_loadable;
  std::function<bool()> standin_ready;
};

struct TargetResolution {
  std::string label;
  int width = 1920;
  int height = 1080;
};
// `target_resolution`, trimmed and lower-cased: vertical, 720p, else 1920x1080.
TargetResolution resolve_target_resolution(const nlohmann::json& request);

// i is picked when it is floor(k * n / d) + 1 for some k < d, d = max(1, floor(n * percent / 100)).
bool is_featured_window(size_t i, size_t window_count, size_t percent);

// The plan document, or the failure text (song length, lyrics, window count, in that order).
Result<nlohmann::json> build_music_video_plan(const nlohmann::json& request, const PlanFacts& facts);

}  // namespace sivo::media::music
