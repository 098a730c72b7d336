#include "media/video/video_catalog.h"

#include <string>
#include <vector>

#include "media/image/image_catalog.h"
#include "media/video/external_video.h"

namespace sivo::media {
namespace {

using nlohmann::json;

constexpr const char* kDownloadEndpoint = "/api/models/store/download";

json engines(std::initializer_list<const char*> names) {
  json out = json::array();
  for (const char* n : names) out.push_back(n);
  return out;
}

json hub_asset(const char* model_id, const char* filename, const char* remote_filename) {
  return json{{"model_id", model_id}, {"filename", filename}, {"remote_filename", remote_filename}};
}

// The Wan 2.2 I2V A14B dual-expert route (rows 7 and 8 share it): the low-noise expert as the main
// file, the high-noise expert, the text encoder and the VAE as assets, and the sampling recipe.
json wan22_dual_expert_route(const std::string& owner) {
  json encoder = hub_asset("", "umt5-xxl-encoder-F16.gguf", "umt5-xxl-encoder-F16.gguf");
  encoder["model_id"] = owner + "umt5-xxl-encoder-gguf";
  encoder["alternatives"] = json::array({"umt5_xxl_fp16.safetensors"});
  return json{{"title", "Wan 2.2 I2V A14B Dual Q8 · Native Maximum"},
              {"kind", "video"},
              {"engine", "native_neural"},
              {"preferred_engine", "native_neural"},
              {"model_family", "native_video_wan22_a14b_dual"},
              {"quality_rank", 140},
              {"execution_profile", "ada_16gb_native_dual_offload"},
              {"host_gpu_required", true},
              {"model_id", "QuantStack/Wan2.2-I2V-A14B-GGUF"},
              {"filename", "Wan2.2-I2V-A14B-LowNoise-Q8_0.gguf"},
              {"remote_filename", "LowNoise/Wan2.2-I2V-A14B-LowNoise-Q8_0.gguf"},
              {"high_noise_filename", "Wan2.2-I2V-A14B-HighNoise-Q8_0.gguf"},
              {"assets", json::array({hub_asset("QuantStack/Wan2.2-I2V-A14B-GGUF", "Wan2.2-I2V-A14B-HighNoise-Q8_0.gguf",
                                                "HighNoise/Wan2.2-I2V-A14B-HighNoise-Q8_0.gguf"),
                                      std::move(encoder),
                                      hub_asset("QuantStack/Wan2.2-I2V-A14B-GGUF", "wan_2.1_vae.safetensors",
                                                "VAE/Wan2.1_VAE.safetensors")})},
              {"download_endpoint", kDownloadEndpoint},
              {"downloadable", true},
              {"true_local_video_model", true},
              {"requires_reference", true},
              {"max_seconds", 5},
              {"max_px", 832},
              {"fps", 24},
              {"steps", 18},
              {"low_noise_steps", 10},
              {"high_noise_steps", 8},
              {"cfg", "3.5"},
              {"flow_shift", 3.0}};
}

json with(json base, const json& own) {
  base.update(own);
  return base;
}

// The phone default: a short clip from several identity-locked SD anchors, no video model.
json phone_mini_sd_route() {
  return json{
      {"id", "phone-mini-sd-video"},
      {"title", "Phone Mini-SD Video"},
      {"kind", "video"},
      {"engine", "mini_sd_video"},
      {"preferred_engine", "mini_sd_video"},
      {"available_engines", engines({"mini_sd_video", "sd_keyframe_motion"})},
      {"min_ram_gb", 6},
      {"target",
       "6GB mobile default (Android or iPhone): make a short local clip from several native SD img2img anchors "
       "without loading a video model"},
      {"true_local_video_model", false},
      {"uses_image_pack", true},
      {"downloadable", false},
      {"max_seconds", 4},
      {"max_px", 384},
      {"fps", 8},
      {"quality_note",
       "The preferred phone path synthesises several identity-locked SD anchors and interpolates them locally. It is "
       "more than a camera move, but is honestly not a dedicated temporal diffusion model. Photo motion remains an "
       "explicit faster option."}};
}

// The experimental neural pack for 10GB+ devices, offered once its runner is installed.
json wan21_phone_plus_route() {
  return json{
      {"id", "wan21-t2v-1.3b-phone-plus"},
      {"title", "Wan 2.1 T2V 1.3B Phone Plus Pack"},
      {"kind", "video"},
      {"engine", "native_video_pack"},
      {"model_family", "native_video_wan"},
      {"min_ram_gb", 10},
      {"target", "10GB+ devices: experimental short local neural video pack once the native runner is installed"},
      {"model_id", "Wan-AI/Wan2.1-T2V-1.3B"},
      {"weights_gb", 13.4},
      {"assets", json::array({json{{"filename", "diffusion_pytorch_model.safetensors"}},
                              json{{"filename", "Wan2.1_VAE.pth"}},
                              json{{"filename", "models_t5_umt5-xxl-enc-bf16.pth"}}})},
      {"download_endpoint", kDownloadEndpoint},
      {"downloadable", true},
      {"true_local_video_model", true},
      {"max_seconds", 3},
      {"max_px", 512},
      {"fps", 12},
      {"quality_note",
       "Offer only when RAM allows and the user accepts a background download. If the runner is missing, Sivo must "
       "say it prepared the pack but cannot run true neural video yet."}};
}

// The Wan 2.2 TI2V 5B route at the canvas verified on one 16GB Ada GPU.
json wan22_ada_cinema_route() {
  return json{
      {"id", "wan22-ti2v-5b-ada-cinema"},
      {"title", "Wan 2.2 TI2V 5B FP16 · Ada Cinema"},
      {"kind", "video"},
      {"engine", "native_neural"},
      {"preferred_engine", "native_neural"},
      {"available_engines", engines({"native_neural", "mini_sd_video", "sd_keyframe_motion"})},
      {"model_family", "native_video_wan"},
      {"min_ram_gb", 16},
      {"quality_rank", 100},
      {"execution_profile", "ada_16gb_cinema"},
      {"host_gpu_required", true},
      {"target",
       "16GB Ada GPU: maximum verified native Wan quality with phase-separated text encoder, diffusion and VAE "
       "residency"},
      {"model_id", "Comfy-Org/Wan_2.2_ComfyUI_Repackaged"},
      {"filename", "wan2.2_ti2v_5B_fp16.safetensors"},
      {"assets", json::array({json{{"filename", "umt5_xxl_fp8_e4m3fn_scaled.safetensors"}},
                              json{{"filename", "wan2.2_vae.safetensors"}}})},
      {"download_endpoint", kDownloadEndpoint},
      {"downloadable", false},
      {"true_local_video_model", true},
      {"max_seconds", 5},
      {"max_px", 832},
      {"fps", 16},
      {"steps", 36},
      {"cfg", "6.0"},
      {"native_canvas", "832x480"},
      {"delivery_canvas", "1920x1080"},
      {"quality_note",
       "Installed base Wan 2.2 TI2V 5B FP16 at the verified 832x480 single-16GB canvas, 36 steps, CFG 6 and up to 81 "
       "generated frames. Official 1280x704 inference requires at least 24GB VRAM, so the Ada route uses optional "
       "1080p Lanczos delivery mastering rather than mislabelling an unreliable 720p attempt as supported."}};
}

// The three routes on Python runtimes of their own, each saying whether its runtime is installed.
json mobilewan_route(const Env& env) {
  return json{
      {"id", "mobilewan-5b-research-t2v"},
      {"title", "MobileWan 5B · 3-step research T2V"},
      {"kind", "video"},
      {"engine", "mobilewan"},
      {"preferred_engine", "mobilewan"},
      {"available_engines", engines({"mobilewan"})},
      {"model_family", "mobilewan_rehyat_wan22_5b"},
      {"min_ram_gb", 16},
      {"quality_rank", 90},
      {"execution_profile", "ada_16gb_diffusers_cpu_offload"},
      {"host_gpu_required", true},
      {"target", "CUDA desktop/server research lane using Qualcomm's public PyTorch/Diffusers sampler"},
      {"model_id", "Qualcomm-AI-Research/mobilewan"},
      {"filename", "mobilewan.runtime.json"},
      {"downloadable", false},
      {"runtime_ready", mobilewan_runtime_ready(env)},
      {"true_local_video_model", true},
      {"text_to_video_only", true},
      {"requires_reference", false},
      {"supports_reference_images", false},
      {"supports_identity_conditioning", false},
      {"native_audio", false},
      {"max_seconds", 5},
      {"max_px", 832},
      {"fps", 16},
      {"steps", 3},
      {"cfg", "1.0"},
      {"sampler", "flow_euler"},
      {"scheduler", "flow_euler"},
      {"flow_shift", 5},
      {"native_canvas", "832x480"},
      {"delivery_canvas", "832x480"},
      {"phone_npu_runtime_in_public_release", false},
      {"optimized_mobile_decoder_in_public_release", false},
      {"public_sampler_reported_vbench_total", 82.44},
      {"full_paper_system_reported_vbench_total", 83.79},
      {"source_revision", "71149a052364f7346c40c8f2d88311f457f1a46b"},
      {"quality_note",
       "Official public MobileWan recurrent/pruned Wan 2.2 5B transformer at its fixed 81-frame, 832x480, 16fps, "
       "CFG-1, three-step recipe. Qualcomm reports 82.44 VBench for this public sampler with GPT-enhanced prompts; the "
       "paper's 83.79 full phone system also uses an unreleased optimized decoder. Sivo therefore labels this a CUDA "
       "research lane and never claims phone-NPU or reference-image identity control."}};
}

json standin_route(const Env& env, const std::string& owner) {
  return json{
      {"id", "wan22-standin-a14b-identity"},
      {"title", "Wan 2.2 A14B + Stand-In · Identity Maximum"},
      {"kind", "video"},
      {"engine", "standin"},
      {"preferred_engine", "standin"},
      {"available_engines", engines({"standin"})},
      {"model_family", "standin_wan22_a14b_identity"},
      {"min_ram_gb", 32},
      {"quality_rank", 170},
      {"execution_profile", "rtx_2000_ada_16gb_scaled_fp8_streamed_fp16"},
      {"host_gpu_required", true},
      {"target",
       "16GB RTX 2000 Ada identity-preserving performance shots with streamed two-expert Wan 2.2 A14B inference"},
      {"model_id", owner + "stand-in-wan22-a14b"},
      {"filename", "Stand-In_wan2.2_T2V_A14B_low.ckpt"},
      {"downloadable", false},
      {"runtime_ready", standin_runtime_ready(env)},
      {"true_local_video_model", true},
      {"requires_reference", true},
      {"supports_reference_images", true},
      {"supports_identity_conditioning", true},
      {"supports_first_frame", false},
      {"supports_last_frame", false},
      {"supports_continuation", false},
      {"identity_reference_role", "direct_neural_conditioning"},
      {"native_audio", false},
      {"max_seconds", 5},
      {"max_px", 832},
      {"fps", 16},
      {"steps", 20},
      {"cfg", "5.0"},
      {"flow_shift", 5.0},
      {"native_canvas", "832x480"},
      {"delivery_canvas", "1920x1080"},
      {"source_revision", "cceec58ec1c65a86995176afa6056da59de32918"},
      {"quality_note",
       "Official direct Stand-In architecture on Wan 2.2 A14B with 153M identity-control parameters. The identity "
       "image is injected into both high- and low-noise experts; it is not merely copied to the first frame or used "
       "only for post-render scoring."}};
}

json wan_animate_route(const Env& env) {
  return json{
      {"id", "wan22-animate-14b-performance"},
      {"title", "Wan 2.2 Animate 14B · performance identity"},
      {"kind", "video"},
      {"engine", "wan22_animate"},
      {"preferred_engine", "wan22_animate"},
      {"available_engines", engines({"wan22_animate"})},
      {"model_family", "wan22_animate_14b"},
      {"min_ram_gb", 32},
      {"quality_rank", 180},
      {"execution_profile", "multi_gpu_cpu_offload_identity"},
      {"host_gpu_required", true},
      {"target", "Identity-stable performance shots driven by an automatically planned motion plate"},
      {"model_id", "Wan-AI/Wan2.2-Animate-14B"},
      {"filename", "diffusion_pytorch_model.safetensors.index.json"},
      {"downloadable", false},
      {"runtime_ready", wan_animate_runtime_ready(env)},
      {"true_local_video_model", true},
      {"requires_reference", true},
      {"requires_driving_video", true},
      {"auto_driving_video_supported", true},
      {"supports_reference_images", true},
      {"supports_identity_conditioning", true},
      {"identity_reference_role", "character_image_plus_pose_and_face_driving_video"},
      {"native_audio", false},
      {"max_seconds", 5},
      {"max_px", 1280},
      {"fps", 30},
      {"steps", 20},
      {"cfg", "1.0"},
      {"native_canvas", "1280x720"},
      {"delivery_canvas", "1920x1080"},
      {"quality_note",
       "Official Wan2.2-Animate character animation route. Sivo first creates or accepts a driving performance clip, "
       "preprocesses pose and facial motion, then animates the supplied identity image. Performer results are "
       "rejected unless independent identity and movement gates pass."}};
}

// The two routes on the dual-expert recipe.
std::vector<json> wan22_dual_expert_routes(const std::string& owner) {
  const json dual = wan22_dual_expert_route(owner);
  std::vector<json> out;
  out.push_back(with(dual, json{{"id", "wan22-i2v-14b-ada-maximum"},
                                {"available_engines", engines({"native_neural"})},
                                {"min_ram_gb", 16},
                                {"target", "16GB Ada maximum-quality native I2V using streamed high/low-noise A14B experts"},
                                {"native_canvas", "832x480"},
                                {"delivery_canvas", "1920x1080"},
                                {"quality_note",
                                 "Sivo-native stable-diffusion.cpp dual-expert route using native-compatible Q8 "
                                 "GGUF weights: 10 low-noise plus 8 high-noise steps, CFG 3.5, flow shift 3 and "
                                 "streamed CPU weight offload."}}));
  out.push_back(with(dual, json{{"id", "server-video-max"},
                                {"available_engines", engines({"native_neural", "mini_sd_video", "sd_keyframe_motion"})},
                                {"min_ram_gb", 32},
                                {"target", "Desktop/server maximum-quality Sivo-native video lane"},
                                {"quality_note",
                                 "Native-compatible Q8 dual A14B high/low-noise generation with streamed 16GB Ada "
                                 "offload; director-frame I2V is required for reliable maximum-quality output."}}));
  return out;
}

// The LTX 2.3 joint audio-video route.
json ltx23_av_route() {
  return json{
      {"id", "ltx23-av-22b-q4-ada"},
      {"title", "LTX 2.3 22B Q4 · native audio-video"},
      {"kind", "video"},
      {"engine", "native_neural"},
      {"preferred_engine", "native_neural"},
      {"available_engines", engines({"native_neural"})},
      {"model_family", "native_video_ltx23_av"},
      {"min_ram_gb", 32},
      {"quality_rank", 115},
      {"execution_profile", "ada_16gb_offload_av"},
      {"host_gpu_required", true},
      {"target", "16GB Ada with CPU block offload: higher-capacity joint audio-video benchmark route"},
      {"model_id", "unsloth/LTX-2.3-GGUF"},
      {"filename", "ltx-2.3-22b-dev-Q4_K_M.gguf"},
      {"assets",
       json::array({hub_asset("unsloth/LTX-2.3-GGUF", "LTX23_video_vae_bf16.safetensors",
                              "vae/ltx-2.3-22b-dev_video_vae.safetensors"),
                    hub_asset("unsloth/LTX-2.3-GGUF", "ltx-2.3-22b-dev_audio_vae.safetensors",
                              "vae/ltx-2.3-22b-dev_audio_vae.safetensors"),
                    hub_asset("unsloth/LTX-2.3-GGUF", "ltx-2.3-22b-dev_embeddings_connectors.safetensors",
                              "text_encoders/ltx-2.3-22b-dev_embeddings_connectors.safetensors"),
                    hub_asset("unsloth/gemma-3-12b-it-GGUF", "gemma-3-12b-it-UD-Q4_K_XL.gguf",
                              "gemma-3-12b-it-UD-Q4_K_XL.gguf"),
                    hub_asset("Lightricks/LTX-2.3", "ltx-2.3-22b-distilled-lora-384.safetensors",
                              "ltx-2.3-22b-distilled-lora-384.safetensors"),
                    hub_asset("Lightricks/LTX-2.3", "ltx-2.3-spatial-upscaler-x2-1.1.safetensors",
                              "ltx-2.3-spatial-upscaler-x2-1.1.safetensors")})},
      {"download_endpoint", kDownloadEndpoint},
      {"downloadable", true},
      {"true_local_video_model", true},
      {"native_audio", true},
      {"native_latent_upscale", false},
      {"native_latent_upscale_available", true},
      {"native_latent_upscale_min_vram_gb", 24},
      {"native_latent_upscale_factor", 2},
      {"max_seconds", 3},
      {"max_px", 640},
      {"fps", 24},
      {"steps", 8},
      {"cfg", "1.0"},
      {"sampler", "euler"},
      {"scheduler", "ltx2"},
      {"quality_note",
       "Official LTX 2.3 distilled-LoRA production schedule (8 steps, CFG 1) over the 22B Q4 development model, with "
       "joint video/audio diffusion and Gemma conditioning. The 16GB Ada route uses streamed CPU offload and "
       "native-resolution decoding. LTX's model-backed 2x latent refinement is reserved for 24GB+ GPUs so a completed "
       "render cannot fail during final VAE decoding."}};
}

}  // namespace

json builtin_video_engine_catalog(const Env& env) {
  const std::string owner = image_pack_owner(env) + "/";
  json catalog = json::array();
  catalog.push_back(phone_mini_sd_route());
  catalog.push_back(wan21_phone_plus_route());
  catalog.push_back(wan22_ada_cinema_route());
  catalog.push_back(mobilewan_route(env));
  catalog.push_back(standin_route(env, owner));
  catalog.push_back(wan_animate_route(env));
  for (json& route : wan22_dual_expert_routes(owner)) catalog.push_back(std::move(route));
  catalog.push_back(ltx23_av_route());
  return catalog;
}

}  // namespace sivo::media
