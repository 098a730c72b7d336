// The image plan: the settings one image request renders with (size, tier, device class, engine
// and its model files, sampling, negative prompt, passes, workflow profile), merged from the
// request, the user's stored image settings, the GPUs, the node-graph image server's installed
// files and the workflow registry; the graph builders and the lanes read only the plan.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "media/image/native_settings.h"
#include "media/image/workflow_registry.h"

namespace sivo::media {

struct ImagePlan {
  NativePlanView native;  // width, height, steps, cfg, sampler, scheduler, tier, device, seed
  std::string model_mode = "stable_diffusion";
  std::string negative_prompt;
  std::string output_prefix = "sivo_img";
  std::string workflow_profile;
  nlohmann::json quality_features = nlohmann::json::array();
  bool native_resolution_snapped = false;
  bool upscale_enabled = false, hires_enabled = false;
  double denoise_strength = 0.45;
  // Model families that only the node-graph image server runs.
  bool flux = false, qwen_image = false, qwen_image_edit = false;
  // What the node-graph image server's graphs read beyond the shared settings: the checkpoint
  // and upscaler file names, the Qwen graphs' diffusion model override, Lightning LoRA and
  // sampling shift, and the optional FreeU, refiner and MagCache stages.
  std::string checkpoint, upscale_model;
  std::optional<std::string> diffusion_model_override, lora;
  double shift = 3.1, magcache_thresh = 0, magcache_retention_ratio = 0;
  uint32_t magcache_k = 0;
  bool freeu_enabled = false, sdxl_refiner_enabled = false, magcache_enabled = false, auto_checkpoint = true;
};

// What the image plan is merged from besides the request: the user's stored image settings (the
// swarm_settings object), whether a legacy GPU (a V100 or compute capability 7.0) is present, the
// node-graph image server's install folder (whose model files decide the engine and its faster
// weights) and the workflow registry.
struct ImagePlanSources {
  nlohmann::json settings = nlohmann::json::object();
  bool legacy_gpu = false;
  std::filesystem::path install;
  MediaWorkflowRegistry registry;
};

// The plan one image request renders with: size, tier, device class, engine and its model files,
// sampling, negative prompt, passes and the matching workflow profile. Never fails: every missing
// or mistyped input falls back to the next source, then to the defaults.
ImagePlan resolve_comfyui_image_settings(const ImagePlanSources& sources, const nlohmann::json& request,
                                         std::string_view prompt, std::string_view prefix);

// Device-class words: phone, server, desktop, else "auto".
std::string normalize_image_device_class(std::string_view word);
// "WxH" with both sides at least 256.
std::optional<std::pair<uint32_t, uint32_t>> parse_image_resolution(std::string_view text);
std::string resolve_image_quality_tier(const nlohmann::json& request);
std::optional<uint32_t> tier_long_edge_cap(std::string_view tier, std::string_view lower_prompt);
std::pair<uint32_t, uint32_t> fit_long_edge(uint32_t width, uint32_t height, uint32_t cap);
uint32_t round_scaled_dimension(double factor, uint32_t side);
// The model family word a mode renders as: "sdxl_anime", "sdxl_general", else "stable_diffusion".
std::string normalize_sdxl_model_mode(std::string_view mode);

// The native image-to-image strength: the first of denoise, strength, denoise_strength,
// reference_strength present in the request decides (its number, else `plan_strength`), clamped
// to 0.05..1.0.
double resolve_native_reference_strength(const nlohmann::json& request, double plan_strength);

// The simple plan the video keyframe roads render with (`body` any JSON; an object's members
// override the defaults), with the output file-name prefix given.
ImagePlan resolve_image_plan(const nlohmann::json& body, std::string_view prefix);
// The plan the chat tool renders with: balanced quality, desktop, 768 x 768, 24 steps, cfg 5.
ImagePlan chat_tool_image_plan();

// The first reference image the body names (reference_images, reference_image_paths,
// image_paths, source_images, init_images: a string or the first string of a list).
std::optional<std::string> first_request_reference_image(const nlohmann::json& body);
// The node-graph road is allowed only when `native_only` is the JSON value false.
bool native_only_requested(const nlohmann::json& body);

}  // namespace sivo::media
