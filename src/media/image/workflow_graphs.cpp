#include "media/image/workflow_graphs.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>

#include "core/text.h"

namespace sivo::media {
namespace {

using nlohmann::json;

constexpr uint64_t kSeedMix = 0x5DEECE66DULL;

json link(std::string_view id, int output) { return json::array({std::string(id), output}); }

void add_node(json& nodes, std::string_view id, std::string_view class_type, json inputs) {
  nodes[std::string(id)] = json{{"class_type", std::string(class_type)}, {"inputs", std::move(inputs)}};
}

uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

uint32_t upscaled_side(uint32_t side) {
  const uint64_t doubled = std::min<uint64_t>(uint64_t{side} * 2, std::numeric_limits<uint32_t>::max());
  return static_cast<uint32_t>(std::clamp<uint64_t>(doubled, 1024, 4096));
}

// The optional upscale tail on `image`; answers the image the save node takes.
json add_upscale_tail(json& nodes, const ImagePlan& plan, std::string_view a, std::string_view b,
                      std::string_view c, json image) {
  if (!plan.upscale_enabled) return image;
  add_node(nodes, a, "UpscaleModelLoader", json{{"model_name", plan.upscale_model}});
  add_node(nodes, b, "ImageUpscaleWithModel",
           json{{"upscale_model", link(a, 0)}, {"image", std::move(image)}});
  add_node(nodes, c, "ImageScale",
           json{{"image", link(b, 0)},
                {"upscale_method", "lanczos"},
                {"width", upscaled_side(plan.native.width)},
                {"height", upscaled_side(plan.native.height)},
                {"crop", "disabled"}});
  return link(c, 0);
}

WorkflowGraph finish(json nodes, std::string_view save, const ImagePlan& plan, json image,
                     const WorkflowClock& now) {
  add_node(nodes, save, "SaveImage",
           json{{"filename_prefix", workflow_filename_prefix(plan.output_prefix, now)},
                {"images", std::move(image)}});
  return WorkflowGraph{json{{"prompt", std::move(nodes)}}, std::string(save)};
}

// Nodes 1 to 3 of both Qwen graphs: the diffusion model, the text encoder and the VAE.
void add_qwen_loaders(json& nodes, const ImagePlan& plan, const QwenImageFiles& files) {
  const std::string unet = plan.diffusion_model_override.value_or(files.diffusion_model);
  add_node(nodes, "1", "UNETLoader",
           json{{"unet_name", unet}, {"weight_dtype", weight_dtype_for_model_file(unet)}});
  add_node(nodes, "2", "CLIPLoader", json{{"clip_name", files.text_encoder}, {"type", "qwen_image"}});
  add_node(nodes, "3", "VAELoader", json{{"vae_name", files.vae}});
}

// The model chain: the optional LoRA and MagCache nodes, then the AuraFlow sampling node `aura`.
void add_qwen_model_chain(json& nodes, const ImagePlan& plan, std::string_view lora_id,
                          std::string_view magcache_id, std::string_view aura) {
  json source = link("1", 0);
  if (plan.lora) {
    add_node(nodes, lora_id, "LoraLoaderModelOnly",
             json{{"model", source}, {"lora_name", *plan.lora}, {"strength_model", 1.0}});
    source = link(lora_id, 0);
  }
  if (plan.magcache_enabled) {
    add_node(nodes, magcache_id, "MagCache",
             json{{"model", source},
                  {"model_type", "qwen_image"},
                  {"magcache_thresh", plan.magcache_thresh},
                  {"retention_ratio", plan.magcache_retention_ratio},
                  {"magcache_K", plan.magcache_k},
                  {"start_step", 0},
                  {"end_step", -1}});
    source = link(magcache_id, 0);
  }
  add_node(nodes, aura, "ModelSamplingAuraFlow", json{{"model", source}, {"shift", plan.shift}});
}

json qwen_sampler(const ImagePlan& plan, uint64_t seed, double denoise) {
  return json{{"seed", seed},
              {"steps", std::clamp<uint32_t>(plan.native.steps, 4, 60)},
              {"cfg", std::clamp(plan.native.cfg, 1.0, 6.0)},
              {"sampler_name", plan.native.sampler},
              {"scheduler", plan.native.scheduler},
              {"denoise", denoise}};
}

}  // namespace

uint64_t clock_nanos(const Clock& clock) {
  const auto since = clock.system_now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return ns < 0 ? 0 : static_cast<uint64_t>(ns);
}

uint64_t system_clock_nanos() { return clock_nanos(SystemClock::instance()); }

uint64_t resolve_workflow_seed(std::optional<int64_t> seed, const WorkflowClock& now) {
  if (seed && *seed >= 0) return static_cast<uint64_t>(*seed);
  return now() ^ kSeedMix;
}

std::string workflow_filename_prefix(std::string_view output_prefix, const WorkflowClock& now) {
  std::string_view trimmed = text::trim(output_prefix);
  while (!trimmed.empty() && trimmed.front() == '/') trimmed.remove_prefix(1);
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  std::string prefix(trimmed);
  if (prefix.empty()) prefix = "sivo_image";
  return fmt::format("{}_{:016x}", prefix, now() ^ kSeedMix);
}

std::string weight_dtype_for_model_file(std::string_view name) {
  return text::ascii_lower(name).find("fp8") != std::string::npos ? "fp8_e4m3fn" : "default";
}

Result<WorkflowGraph> build_qwen_image_workflow(std::string_view prompt, const ImagePlan& plan,
                                                const std::optional<QwenImageFiles>& files,
                                                const WorkflowClock& now) {
  if (!files) return std::unexpected(Error{"Qwen Image 2512 model files are not installed"});
  const uint64_t seed = resolve_workflow_seed(plan.native.seed, now);
  json nodes = json::object();
  add_qwen_loaders(nodes, plan, *files);
  add_node(nodes, "4", "CLIPTextEncode", json{{"text", std::string(prompt)}, {"clip", link("2", 0)}});
  add_node(nodes, "5", "CLIPTextEncode", json{{"text", plan.negative_prompt}, {"clip", link("2", 0)}});
  add_node(nodes, "6", "EmptySD3LatentImage",
           json{{"width", plan.native.width}, {"height", plan.native.height}, {"batch_size", 1}});
  add_qwen_model_chain(nodes, plan, "16", "17", "7");
  json sampler = qwen_sampler(plan, seed, 1.0);
  sampler.update(json{{"model", link("7", 0)},
                      {"positive", link("4", 0)},
                      {"negative", link("5", 0)},
                      {"latent_image", link("6", 0)}});
  add_node(nodes, "8", "KSampler", std::move(sampler));
  add_node(nodes, "9", "VAEDecode", json{{"samples", link("8", 0)}, {"vae", link("3", 0)}});
  json image = add_upscale_tail(nodes, plan, "11", "12", "13", link("9", 0));
  return finish(std::move(nodes), "14", plan, std::move(image), now);
}

Result<WorkflowGraph> build_qwen_image_edit_workflow(std::string_view prompt, std::string_view reference,
                                                     const ImagePlan& plan,
                                                     const std::optional<QwenImageFiles>& files,
                                                     const WorkflowClock& now) {
  if (!files) return std::unexpected(Error{"Qwen Image Edit model files are not installed"});
  const uint64_t seed = resolve_workflow_seed(plan.native.seed, now);
  json nodes = json::object();
  add_qwen_loaders(nodes, plan, *files);
  add_node(nodes, "4", "LoadImage", json{{"image", std::string(reference)}});
  const double megapixels =
      std::clamp(static_cast<double>(plan.native.width) * plan.native.height / 1'000'000.0, 1.0, 2.3);
  add_node(nodes, "5", "ImageScaleToTotalPixels",
           json{{"image", link("4", 0)}, {"upscale_method", "lanczos"}, {"megapixels", megapixels}});
  for (const auto& [id, text] : {std::pair<const char*, std::string>{"6", std::string(prompt)},
                                 std::pair<const char*, std::string>{"7", plan.negative_prompt}})
    add_node(nodes, id, "TextEncodeQwenImageEdit",
             json{{"clip", link("2", 0)}, {"prompt", text}, {"vae", link("3", 0)}, {"image", link("5", 0)}});
  add_node(nodes, "8", "VAEEncode", json{{"pixels", link("5", 0)}, {"vae", link("3", 0)}});
  add_qwen_model_chain(nodes, plan, "17", "18", "9");
  add_node(nodes, "10", "CFGNorm", json{{"model", link("9", 0)}, {"strength", 1.0}});
  json sampler = qwen_sampler(plan, seed, std::clamp(plan.denoise_strength, 0.15, 0.85));
  sampler.update(json{{"model", link("10", 0)},
                      {"positive", link("6", 0)},
                      {"negative", link("7", 0)},
                      {"latent_image", link("8", 0)}});
  add_node(nodes, "11", "KSampler", std::move(sampler));
  add_node(nodes, "12", "VAEDecode", json{{"samples", link("11", 0)}, {"vae", link("3", 0)}});
  json image = add_upscale_tail(nodes, plan, "13", "14", "15", link("12", 0));
  return finish(std::move(nodes), "16", plan, std::move(image), now);
}

WorkflowGraph build_checkpoint_workflow(std::string_view prompt, const ImagePlan& plan,
                                        const std::optional<std::string>& reference,
                                        const WorkflowClock& now) {
  const uint64_t seed = resolve_workflow_seed(plan.native.seed, now);
  const uint32_t width = plan.native.width, height = plan.native.height;
  const uint32_t first_w = plan.hires_enabled ? std::min(width, 1024u) : width;
  const uint32_t first_h = plan.hires_enabled ? std::min(height, 1024u) : height;
  json nodes = json::object();
  add_node(nodes, "1", "CheckpointLoaderSimple", json{{"ckpt_name", plan.checkpoint}});
  add_node(nodes, "2", "CLIPTextEncode", json{{"text", std::string(prompt)}, {"clip", link("1", 1)}});
  add_node(nodes, "3", "CLIPTextEncode", json{{"text", plan.negative_prompt}, {"clip", link("1", 1)}});
  json model = link("1", 0);
  if (plan.freeu_enabled) {
    add_node(nodes, "20", "FreeU_V2",
             json{{"model", model}, {"b1", 1.1}, {"b2", 1.2}, {"s1", 0.9}, {"s2", 0.2}});
    model = link("20", 0);
  }
  json latent;
  double denoise = 1.0;
  if (reference) {
    add_node(nodes, "4", "LoadImage", json{{"image", *reference}});
    add_node(nodes, "5", "ImageScale",
             json{{"image", link("4", 0)},
                  {"upscale_method", "lanczos"},
                  {"width", first_w},
                  {"height", first_h},
                  {"crop", "center"}});
    add_node(nodes, "6", "VAEEncode", json{{"pixels", link("5", 0)}, {"vae", link("1", 2)}});
    latent = link("6", 0);
    denoise = plan.denoise_strength;
  } else {
    add_node(nodes, "4", "EmptyLatentImage",
             json{{"width", first_w}, {"height", first_h}, {"batch_size", 1}});
    latent = link("4", 0);
  }
  auto sampler = [&](uint64_t s, json latent_in, double d) {
    return json{{"model", model},
                {"positive", link("2", 0)},
                {"negative", link("3", 0)},
                {"latent_image", std::move(latent_in)},
                {"seed", s},
                {"steps", plan.native.steps},
                {"cfg", plan.native.cfg},
                {"sampler_name", plan.native.sampler},
                {"scheduler", plan.native.scheduler},
                {"denoise", d}};
  };
  add_node(nodes, "7", "KSampler", sampler(seed, latent, denoise));
  latent = link("7", 0);
  if (plan.hires_enabled && (width > first_w || height > first_h)) {
    add_node(nodes, "8", "LatentUpscale",
             json{{"samples", link("7", 0)},
                  {"upscale_method", "nearest-exact"},
                  {"width", width},
                  {"height", height},
                  {"crop", "disabled"}});
    add_node(nodes, "9", "KSampler", sampler(saturating_add(seed, 1), link("8", 0), 0.42));
    latent = link("9", 0);
  }
  if (plan.sdxl_refiner_enabled) {
    add_node(nodes, "30", "CheckpointLoaderSimple", json{{"ckpt_name", "sd_xl_refiner_1.0.safetensors"}});
    add_node(nodes, "31", "CLIPTextEncode", json{{"text", std::string(prompt)}, {"clip", link("30", 1)}});
    add_node(nodes, "32", "CLIPTextEncode", json{{"text", plan.negative_prompt}, {"clip", link("30", 1)}});
    add_node(nodes, "33", "KSampler",
             json{{"model", link("30", 0)},
                  {"positive", link("31", 0)},
                  {"negative", link("32", 0)},
                  {"latent_image", latent},
                  {"seed", saturating_add(seed, 2)},
                  {"steps", std::max<uint32_t>(plan.native.steps / 3, 6)},
                  {"cfg", std::max(plan.native.cfg - 1.0, 3.0)},
                  {"sampler_name", plan.native.sampler},
                  {"scheduler", plan.native.scheduler},
                  {"denoise", 0.28}});
    latent = link("33", 0);
  }
  add_node(nodes, "10", "VAEDecode", json{{"samples", latent}, {"vae", link("1", 2)}});
  json image = add_upscale_tail(nodes, plan, "11", "12", "13", link("10", 0));
  return finish(std::move(nodes), "14", plan, std::move(image), now);
}

Result<WorkflowGraph> build_flux_workflow(std::string_view prompt, const ImagePlan& plan,
                                          const std::optional<FluxFiles>& files, const WorkflowClock& now) {
  if (!files) return std::unexpected(Error{"Flux model files are not installed"});
  const uint64_t seed = resolve_workflow_seed(plan.native.seed, now);
  json nodes = json::object();
  add_node(nodes, "1", "UNETLoader",
           json{{"unet_name", files->diffusion_model}, {"weight_dtype", "fp8_e4m3fn"}});
  add_node(nodes, "2", "DualCLIPLoader",
           json{{"clip_name1", files->clip_l}, {"clip_name2", files->t5}, {"type", "flux"}});
  add_node(nodes, "3", "VAELoader", json{{"vae_name", files->vae}});
  add_node(nodes, "4", "CLIPTextEncode", json{{"text", std::string(prompt)}, {"clip", link("2", 0)}});
  add_node(nodes, "5", "EmptySD3LatentImage",
           json{{"width", plan.native.width}, {"height", plan.native.height}, {"batch_size", 1}});
  add_node(nodes, "6", "FluxGuidance",
           json{{"conditioning", link("4", 0)}, {"guidance", std::clamp(plan.native.cfg, 2.5, 6.0)}});
  add_node(nodes, "7", "KSampler",
           json{{"seed", seed},
                {"steps", std::clamp<uint32_t>(plan.native.steps, 18, 40)},
                {"cfg", 1.0},
                {"sampler_name", "euler"},
                {"scheduler", "beta"},
                {"denoise", 1.0},
                {"model", link("1", 0)},
                {"positive", link("6", 0)},
                {"negative", link("4", 0)},
                {"latent_image", link("5", 0)}});
  add_node(nodes, "8", "VAEDecode", json{{"samples", link("7", 0)}, {"vae", link("3", 0)}});
  json image = add_upscale_tail(nodes, plan, "11", "12", "13", link("8", 0));
  return finish(std::move(nodes), "14", plan, std::move(image), now);
}

}  // namespace sivo::media
