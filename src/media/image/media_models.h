// Media model files: which files in the model folders are image or video weights, their family,
// ranking and GPU memory need, and the one the media runtime should load. A model is only ever
// named by a bare file name found in the model folders, never by a path from outside.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "lanes/gpu_selection.h"

namespace sivo::media {

using ModelDirs = std::vector<std::filesystem::path>;

bool is_media_weight_file(const std::filesystem::path& path);
bool is_wan_model(std::string_view name);
bool is_ltx_model(std::string_view name);
bool is_z_image_model(std::string_view name);
bool is_sdxl_family_model(std::string_view lower_name);
bool is_sdxl_fast_gguf_model(std::string_view name);
bool is_sdxl_fast_checkpoint(std::string_view name);
bool is_fast_draft_media_model(std::string_view name);
// A Wan 2.2 image-to-video 14B low-noise expert: "wan2.2", "i2v" and "14b" with "low_noise",
// "low-noise", "lownoise" or "-low_" in the name.
bool is_wan_i2v_14b_low_noise_model(std::string_view name);
bool is_wan_i2v_lownoise_model(std::string_view name);

// VRAM in MiB a model of this name needs.
uint64_t media_vram_need_mb(std::string_view name);
// Family position 0..47 and quantisation rank 0..8 (lower sorts first).
uint64_t media_family_order(std::string_view lower_name);
// Whether a lower-case file name names an image diffusion family: a word of the family order
// before its video and 3D families.
bool names_image_model_family(std::string_view lower_name);
uint64_t quant_quality_rank(std::string_view lower_name);
// Priority class, 0 best; some classes depend on whether a GPU can hold the model.
uint64_t media_model_priority(const std::filesystem::path& path, const std::vector<lanes::GpuInfo>& gpus);

// The order of competing weight files, lower first: (priority, family, quantisation, file name in
// its own case).
using MediaFileKey = std::tuple<uint64_t, uint64_t, uint64_t, std::string>;
MediaFileKey media_file_sort_key(const std::filesystem::path& path, const std::vector<lanes::GpuInfo>& gpus);
// A text encoder's order: FP16 files first, then Q8, then the rest, each in media file order.
using MediaEncoderKey = std::tuple<uint64_t, MediaFileKey>;
MediaEncoderKey media_encoder_sort_key(const std::filesystem::path& path,
                                       const std::vector<lanes::GpuInfo>& gpus);

// The file `name` (a bare media weight name: no folder, no "..") in the first model folder that
// holds it.
std::optional<std::filesystem::path> find_media_model_by_name(const ModelDirs& dirs, std::string_view name);
// `requested` when it resolves by name; else the best-ranked default model in the folders.
std::optional<std::filesystem::path> find_best_media_model(const ModelDirs& dirs,
                                                           const std::optional<std::string>& requested,
                                                           const std::vector<lanes::GpuInfo>& gpus);
// The model the runtime should load: the requested one, else the preferred one unless a full
// model outranks it (a few-step draft never displaces a full model), else the best.
std::optional<std::filesystem::path> choose_media_model_file(const ModelDirs& dirs,
                                                             const std::optional<std::string>& requested,
                                                             const std::optional<std::string>& preferred,
                                                             const std::vector<lanes::GpuInfo>& gpus);
// The first weight file whose lower-cased name holds every keyword, by the same ranking.
std::optional<std::filesystem::path> find_media_companion(const ModelDirs& dirs,
                                                          const std::vector<std::string>& keywords,
                                                          const std::vector<lanes::GpuInfo>& gpus);

// The native family tag of a loaded model name ("native_sdxl", "native_turbo_distilled", ...).
std::string native_image_family_for_model(std::string_view name);
std::string native_image_grade_for_family(std::string_view family);

// What a native picture of this family is good for, told with the result: {"grade",
// "human_scene_quality_limited" (people asked of a draft model), "message", "recommended_next"}.
nlohmann::json native_quality_notice(std::string_view family, std::string_view prompt);

}  // namespace sivo::media
