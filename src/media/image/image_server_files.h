// What the node-graph image server has installed: its install folder (the best-stocked of the
// candidate "ComfyUI" folders), the presence of one model file in a models subfolder, and the
// complete model file sets the Qwen Image, Qwen Image Edit and Flux graphs need, each chosen from
// a fixed list of known file names in order of preference. Nothing here changes a file.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.h"

namespace sivo::media {

// The candidate install folders: the home folder, the current folder and its parent, each joined
// with "ComfyUI", without repeats, in this order.
std::vector<std::filesystem::path> find_image_server_dir(const Env& env);
// The candidate that is best stocked (a models folder, its known subfolders, main.py); the first
// candidate when none is a folder. Always a path, which may not exist.
std::filesystem::path find_image_server_install_dir(const Env& env);

// A file of `subfolder` of the install's models folder is present with at least one byte.
bool image_server_model_installed(const std::filesystem::path& install, std::string_view subfolder,
                                  std::string_view name);
// The first of `names` installed in `subfolder`.
std::optional<std::string> find_first_installed_model_file(const std::filesystem::path& install,
                                                           std::string_view subfolder,
                                                           std::span<const std::string_view> names);

struct QwenImageFiles {
  std::string diffusion_model, text_encoder, vae;
};
struct FluxFiles {
  std::string diffusion_model, clip_l, t5, vae;
};

// The Qwen Image set: the base, else the distilled, else the 4-step diffusion model; the text
// encoder and the VAE. None when any member is missing.
std::optional<QwenImageFiles> resolve_qwen_image_files_any(const std::filesystem::path& install);
// The base Qwen Image diffusion model alone.
std::optional<std::string> find_qwen_image_base_model(const std::filesystem::path& install);
// The Qwen Image Edit set.
std::optional<QwenImageFiles> resolve_qwen_image_edit_files(const std::filesystem::path& install);
// The Flux set: diffusion model, CLIP-L, T5 and VAE.
std::optional<FluxFiles> resolve_flux_files(const std::filesystem::path& install);
// The single finders of the Qwen graphs' faster weights: the distilled and 4-step diffusion models
// and the Lightning LoRAs, for Qwen Image and for Qwen Image Edit.
std::optional<std::string> find_qwen_image_distill_model(const std::filesystem::path& install);
std::optional<std::string> find_qwen_image_4step_model(const std::filesystem::path& install);
std::optional<std::string> find_qwen_lightning4_lora(const std::filesystem::path& install);
std::optional<std::string> find_qwen_lightning8_lora(const std::filesystem::path& install);
std::optional<std::string> find_qwen_edit_4step_model(const std::filesystem::path& install);
std::optional<std::string> find_qwen_edit_lightning4_lora(const std::filesystem::path& install);
std::optional<std::string> find_qwen_edit_lightning8_lora(const std::filesystem::path& install);
// The preferred upscaler when installed, else the first installed known one.
std::optional<std::string> resolve_upscale_model(const std::filesystem::path& install,
                                                 std::string_view preferred);
// A checkpoint name as the graph may send it: the wanted name when installed, else the first
// installed of the known photo, general, realism and anime checkpoints, else the first installed
// checkpoint by name; none when no checkpoint is installed.
std::vector<std::string> list_installed_checkpoints(const std::filesystem::path& install);
std::optional<std::string> resolve_installed_checkpoint(const std::filesystem::path& install,
                                                        std::string_view wanted);
// The checkpoint a model mode names: epic, anime and general SDXL files, the stored
// comfyui_image_checkpoint for "sdxl_manual", else the photoreal one.
std::string default_checkpoint_for_mode(std::string_view mode, const nlohmann::json& settings);
// With `automatic` on (and a mode other than "sdxl_manual"), the prompt picks: anime, cinematic,
// then product, technical or photographic prompts; else the mode's own checkpoint.
std::string choose_checkpoint_for_mode(std::string_view mode, const nlohmann::json& settings,
                                       std::string_view lower_prompt, bool automatic);

}  // namespace sivo::media
