// The numbers and switches of one video clip for the Wan 2.2 and LTX 2.3 video graphs, settled
// from the request, the person's stored video defaults (the `swarm_settings` members named
// "comfyui_video_*", "comfyui_lightx2v_enabled" and "comfyui_svi_enabled") and what the prompt and
// the inputs reveal: the model type, size, frame rate and frames, steps, cfg, shift, sampler and
// scheduler, the LightX2V speed-up, SVI, the director frame and the TeaCache threshold. A request
// that names its own `preset` takes that preset's defaults for the lightx2v, clip length, steps,
// cfg, director frame and TeaCache members. Pure; never fails.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace sivo::server {
struct AppState;
}

namespace sivo::media {

struct ComfyVideoSettings {
  std::string model_type_asked;  // the request's, else the setting's, else "auto"
  std::string model_type;        // "wan", "wan5b" or "ltx" for "auto"; else as asked
  std::string sampler, scheduler;
  double cfg = 1.0, shift = 8.0, teacache_threshold = 0.1;
  uint32_t width = 0, height = 0, frames = 0, steps = 0, frame_rate = 0;
  uint32_t fixed_81 = 81;
  uint32_t image_input_value = 16;  // 24 with an image input
  bool director_frame = false, keep_subject_identity = false, volta_image_to_video = false;
  bool lightx2v = false, svi = false, is_wan = false;
  bool wan_without_lightx2v = false;  // a Wan model with LightX2V off
  bool long_text_to_video = false;    // that, without an image input, 82 frames or more and SVI off
};

// What the settings are resolved against besides the request.
struct VideoSettingsSources {
  nlohmann::json settings = nlohmann::json::object();  // the person's swarm_settings
  bool volta_gpu = false;                              // a V100 or a compute capability 7.0 card
  std::filesystem::path install;                       // the node-graph image server's folder
};

ComfyVideoSettings resolve_comfyui_video_settings(const VideoSettingsSources& sources,
                                                  const nlohmann::json& request);
// The account's stored defaults, the node's GPUs and its image server folder. Blocking.
VideoSettingsSources video_settings_sources(server::AppState& state, std::optional<int64_t> account);

// The model type an "auto" request takes: "wan" with the Wan 2.2 A14B files of its input kind
// installed; else "wan5b" with the TI2V 5B files, or with an image input when the LTX 2.3 files
// are missing; else "ltx".
std::string default_video_model_type(const std::filesystem::path& install, bool image_input);
bool ltx_video_files_installed(const std::filesystem::path& install);

// 49 frames for "fast", 65 for "draft", else 81.
uint32_t video_frame_cap_by_tier(std::string_view preset);
// An LTX frame count: below 10 it is 9, else rounded down to a multiple of 8 plus 1; within
// 9..`maximum`.
uint32_t snap_ltx_frame_count(uint32_t count, uint32_t maximum);
// Both sides scaled so the longer is `length` (rounded, an odd side lowered to even, at least 2;
// width 384..1280, height 224..1280); unchanged when a side is 0 or the longer side fits.
std::pair<uint32_t, uint32_t> fit_video_size_to_long_side(uint32_t width, uint32_t height, uint32_t length);

}  // namespace sivo::media
