#include "media/image/image_status.h"

#include <algorithm>
#include <array>
#include <tuple>

#include "core/json.h"
#include "core/text.h"
#include "core/user_folders.h"
#include "db/settings_store.h"
#include "lanes/gpu_inventory.h"
#include "lanes/lane_runtime_state.h"
#include "lanes/lane_supervisor.h"
#include "lanes/model_folders.h"
#include "media/image/image_catalog.h"
#include "media/image/media_models.h"
#include "media/image/media_state.h"
#include "media/image/native_txt2img.h"
#include "server/app_state.h"
#include "server/blocking_work.h"

namespace sivo::media {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;
using std::string_view;

bool contains_any(string_view s, std::initializer_list<string_view> parts) {
  for (string_view p : parts)
    if (s.find(p) != string_view::npos) return true;
  return false;
}
bool in_set(string_view s, std::initializer_list<string_view> set) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

constexpr std::array<string_view, 47> kRuntimePreference = {
    "sdxs", "segmind-vega", "segmind_vega", "lightning", "sdxl-turbo", "stable-diffusion-xl-1.0-turbo",
    "stable_diffusion_xl_1_0_turbo", "stable-diffusion-v2-1-turbo", "stable_diffusion_v2_1_turbo", "hyper-sd",
    "hypersd", "mobilediffusion", "mobile-diffusion", "mobile_diffusion", "latent-consistency", "latent_consistency",
    "lcm", "sd-turbo", "stable-diffusion-3.5", "stable_diffusion_3.5", "sd3.5", "sd3_5", "stable-diffusion-3",
    "stable_diffusion_3", "sd3", "flux", "qwen-image", "qwen_image", "z-image", "z_image", "juggernaut", "realvis",
    "epicrealism", "dreamshaper-xl", "stable-diffusion-xl", "stable_diffusion_xl", "sdxl", "dreamshaper", "sd15",
    "stable-diffusion", "stable_diffusion", "wan", "ltxv", "ltx-video", "ltx", "triposr", "hunyuan3d"};

uint64_t runtime_preference_rank(string_view lower) {
  for (size_t i = 0; i < kRuntimePreference.size(); ++i)
    if (lower.find(kRuntimePreference[i]) != string_view::npos) return i;
  return kRuntimePreference.size();
}

uint64_t inventory_priority(string_view lower, string_view ext) {
  const std::initializer_list<string_view> photoreal = {"realvis", "juggernaut", "epicrealism", "dreamshaper-xl"};
  if (contains_any(lower, {"wan", "ltx", "triposr", "hunyuan3d"})) return 90;
  if (ext != "gguf") {
    const bool full_photoreal = (ext == "safetensors" || ext == "ckpt") && contains_any(lower, photoreal) &&
                                !contains_any(lower, {"lightning", "turbo"});
    return full_photoreal ? 0 : 80;
  }
  if (lower.find(".native.") != string_view::npos && contains_any(lower, {"segmind-vega", "segmind_vega"})) return 8;
  if (lower.find(".native.") != string_view::npos && lower.find("realvis") != string_view::npos) return 5;
  if (contains_any(lower, {"z_image", "z-image"})) return 1;
  if (lower.find("sdxs") != string_view::npos) return 5;
  if (contains_any(lower, {"lightning", "sdxl-turbo", "stable-diffusion-xl-1.0-turbo", "stable_diffusion_xl_1_0_turbo",
                           "stable-diffusion-v2-1-turbo", "stable_diffusion_v2_1_turbo"}))
    return 10;
  if (contains_any(lower, photoreal)) return lower.find("turbo") != string_view::npos ? 20 : 70;
  return 20;
}

// Family sets of the quality decisions.
bool server_max_family(string_view f) {
  return in_set(f, {"native_sdxl", "native_sd3_5", "native_sd3", "native_flux_family", "native_qwen_image_family",
                    "native_z_image_family", "native_z_image_base"});
}
bool phone_capable_family(string_view f) {
  return in_set(f, {"native_mobile_diffusion", "native_lcm_distilled", "native_lightning_distilled",
                    "native_hyper_sd_distilled", "native_turbo_distilled"});
}
bool speed_family(string_view f) {
  return in_set(f, {"native_sdxs", "native_turbo_distilled", "native_sd21_turbo_bundled", "native_mobile_diffusion",
                    "native_lcm_distilled", "native_lightning_distilled", "native_hyper_sd_distilled"});
}

std::string first_family(const json& inventory) {
  if (inventory.is_array() && !inventory.empty())
    if (auto it = inventory[0].find("family"); it != inventory[0].end() && it->is_string()) return it->get<std::string>();
  return "not_ready";
}
bool any_family(const json& inventory, bool (*test)(string_view)) {
  if (inventory.is_array())
    for (const json& e : inventory)
      if (auto it = e.find("family"); it != e.end() && it->is_string() && test(it->get_ref<const std::string&>()))
        return true;
  return false;
}

bool file_present_in(const std::vector<fs::path>& folders, std::initializer_list<string_view> names) {
  std::error_code ec;
  for (const fs::path& folder : folders)
    for (string_view name : names)
      if (fs::is_regular_file(folder / name, ec)) return true;
  return false;
}

json runtime_model_name(const json& options) {
  for (const char* key : {"sd_model_checkpoint", "model", "model_path"})
    if (auto it = options.find(key); it != options.end()) return it->is_string() ? *it : json("");
  return json("");
}

}  // namespace

bool is_media_model_file_name(string_view name) {
  return contains_any(text::ascii_lower(name),
                      {"mobilediffusion", "mobile-diffusion", "mobile_diffusion", "latent-consistency",
                       "latent_consistency", "lcm", "lightning", "sdxs", "segmind-vega", "segmind_vega", "hyper-sd",
                       "hypersd", "sd-turbo", "sdxl-turbo", "stable-diffusion-3.5", "stable-diffusion-3", "dreamshaper",
                       "realvis", "juggernaut", "epicrealism", "sd15", "sd3.5", "sd3_5", "sd3", "sdxl",
                       "stable-diffusion-xl", "flux", "qwen-image", "qwen_image", "z-image", "z_image",
                       "stable-diffusion", "stable_diffusion", "wan", "ltx", "video"});
}

json native_image_model_inventory(const std::vector<fs::path>& folders) {
  struct Found {
    std::string name, lower;
    fs::path path;
    uint64_t priority, preference, quant;
  };
  std::vector<Found> found;
  for (const fs::path& folder : folders) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code type_ec;
      if (!it->is_regular_file(type_ec)) continue;
      const fs::path& path = it->path();
      const std::string name = path.filename().string();
      if (!path.has_extension() || !text::is_valid_utf8(name)) continue;
      const std::string ext = text::ascii_lower(path.extension().string().substr(1));
      if (!in_set(ext, {"gguf", "safetensors", "ckpt", "bin"}) || !is_media_model_file_name(name)) continue;
      const std::string lower = text::ascii_lower(name);
      // The text encoder and VAE that come with a Z-Image model are not models of their own.
      if (contains_any(lower, {"z_image_qwen", "z-image-qwen"}) || lower == "z_image_vae.safetensors" ||
          lower == "z-image-vae.safetensors")
        continue;
      found.push_back({name, lower, path, inventory_priority(lower, ext), runtime_preference_rank(lower),
                       quant_quality_rank(lower)});
    }
  }
  std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    return std::tie(a.priority, a.preference, a.quant, a.name) < std::tie(b.priority, b.preference, b.quant, b.name);
  });
  json out = json::array();
  for (size_t i = 0; i < found.size() && i < 20; ++i) {
    const Found& f = found[i];
    out.push_back(json{{"name", f.name},
                       {"family", native_image_family_for_model(f.name)},
                       {"priority", f.priority},
                       {"runtime_preference_rank", f.preference},
                       {"quant_quality_rank", f.quant},
                       {"path", text::lossy_utf8(f.path.string())}});
  }
  return out;
}

bool contains_pid_files(const fs::path& p, int depth) {
  std::error_code ec;
  if (depth >= 4 || !fs::exists(p, ec)) return false;
  const std::string name = text::ascii_lower(p.filename().string());
  if (name.find("pixel_diffusion_decoder") != std::string::npos || name.find("pid_res") != std::string::npos ||
      name.find("pid-") != std::string::npos || name.starts_with("pid_"))
    return true;
  if (!fs::is_directory(p, ec)) return false;
  fs::directory_iterator it(p, ec);
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec))
    if (contains_pid_files(it->path(), depth + 1)) return true;
  return false;
}

std::vector<fs::path> pid_candidate_folders(const Env& env, const lanes::FolderContext& folders) {
  std::vector<fs::path> out;
  const auto add = [&out](fs::path p) {
    if (std::ranges::find(out, p) == out.end()) out.push_back(std::move(p));
  };
  if (auto home = env.get("SIVO_PID_HOME"); home && !home->empty()) add(fs::path(*home));
  if (auto data = user_data_folder(env)) {
    add(*data / "sivora" / "models" / "pid");
    add(*data / "sivora" / "pid");
    add(*data / kApplicationIdentifier / "models" / "pid");
  }
  for (const fs::path& f : lanes::model_dir_candidates(folders)) {
    add(f / "pid");
    add(f / "PiD");
  }
  if (folders.current_dir) {
    add(*folders.current_dir / "models" / "pid");
    add(*folders.current_dir / "research" / "pid");
  }
  return out;
}

json nvidia_pid_status() {
  const Env& env = ProcessEnv::instance();
  return nvidia_pid_status(env, lanes::FolderContext::from_process(app_local_data_dir(env), env));
}

json nvidia_pid_status(const Env& env, const lanes::FolderContext& folders) {
  std::optional<fs::path> detected;
  for (const fs::path& candidate : pid_candidate_folders(env, folders))
    if (contains_pid_files(candidate)) {
      detected = candidate;
      break;
    }
  return json{
      {"id", "nvidia_pid"},
      {"name", "NVIDIA PiD / Pixel Diffusion Decoder"},
      {"installed", detected.has_value()},
      {"detected_path", detected ? json(text::lossy_utf8(detected->string())) : json(nullptr)},
      {"role", "optional_server_research_decoder_enhancer"},
      {"single_generate_route", true},
      {"default_on_phone", false},
      {"default_for_blank_install", false},
      {"fits_6gb_phone", false},
      {"why",
       "PiD is a pixel-space diffusion decoder/upscaler, not a replacement for the default native Stable "
       "Diffusion sampler. It can be valuable after a compatible latent model on desktop/server hardware, but the "
       "currently released weights are research/evaluation assets and are not a shippable 6GB phone default."},
      {"compatibility",
       {{"works_after", "compatible latent/backbone outputs such as Flux/SD3/Z-Image/RAE-style lanes"},
        {"not_a_drop_in_for",
         "the bundled SD2.1 Turbo GGUF phone model or generic stable-diffusion.cpp txt2img output"},
        {"future_relevance", "use as a reference design for Sivo' own distilled mobile pixel-detail decoder"}}}};
}

json pixel_detail_decoder_report(string_view device_class) {
  const double memory_gb = device_class == "phone"     ? 6.0
                           : device_class == "desktop" ? 16.0
                           : device_class == "server"  ? 32.0
                                                       : 10.0;
  return pixel_detail_decoder_plan(memory_gb, device_class);
}

json pixel_detail_decoder_plan(double memory_gb, string_view device_class) {
  const char* tier = memory_gb < 6    ? "off"
                     : memory_gb < 10 ? "sivo-mobile-pixel-detail-q4"
                     : memory_gb < 16 ? "sivo-mobile-pixel-detail-plus-q4"
                     : memory_gb < 32 ? "sivo-local-pixel-detail-quality-q5"
                                      : "sivo-server-pixel-detail-max";
  const bool enabled = std::string_view(tier) != "off";
  const std::string device = text::ascii_lower(device_class);
  const char* policy =
      memory_gb < 6    ? "Skip local images on this device state."
      : memory_gb < 10 ? "6GB phone target: 384-512 native SD output plus a tiny quantized detail decoder/upscaler "
                         "when available."
      : memory_gb < 16 ? "10GB phone/laptop target: 512-768 native SD output plus a stronger distilled detail "
                         "decoder."
      : memory_gb < 32 ? "16GB desktop/high-RAM phone target: SDXL-class output plus a quality detail decoder."
                       : "Server target: highest compatible detail decoder, with NVIDIA PiD allowed only as an "
                         "optional installed research enhancer.";
  return json{{"id", "sivo_pixel_detail_decoder"},
              {"enabled", enabled},
              {"selected_tier", tier},
              {"single_generate_route", true},
              {"user_visible_route_count", 1},
              {"mobile_default", enabled && contains_any(device, {"android", "ios", "iphone", "mobile", "phone"})},
              {"purpose",
               "Sivo' own PiD-inspired detail stage: generate small/fast with native SD, then improve detail and "
               "apparent resolution without loading a second heavyweight generator."},
              {"device_policy", policy},
              {"training_plan",
               {{"student",
                 "small U-Net/DiT pixel decoder distilled to 4-step or 1-step variants, quantized for Android "
                 "GPU/NPU where available"},
                {"teacher",
                 "server-grade SDXL/Flux/Qwen/PiD-style high-resolution outputs and real image degradation pairs"},
                {"data",
                 "paired low-resolution native SD outputs, high-quality server renders, photos, product scenes, "
                 "people, anime/cartoon, pitch visuals"},
                {"losses", json::array({"perceptual", "edge/structure", "face/hand preservation", "color consistency",
                                        "no hallucinated text/logos"})},
                {"runtime", "attached after the one native Generate path; never exposed as a second user route"}}},
              {"nvidia_pid_reference", nvidia_pid_status()}};
}

json recommended_native_image_packs(const json& inventory) {
  const std::string family = first_family(inventory);
  json best_model = nullptr;
  if (inventory.is_array() && !inventory.empty())
    if (auto it = inventory[0].find("name"); it != inventory[0].end() && it->is_string() && !it->get_ref<const std::string&>().empty())
      best_model = *it;
  std::string gap = "No pitch-grade native image model is installed yet.";
  if (any_family(inventory, server_max_family))
    gap = "A pitch/server-grade native image model is installed. Use the matching desktop/server quality preset.";
  else if (speed_family(family))
    gap = "The installed model is optimized for speed. It will keep deforming people and complex scenes compared with "
          "a stronger SDXL/SD3.5/Flux/Qwen-class native pack.";
  return json{
      {"one_generate_route", true},
      {"current_best_model", best_model},
      {"current_best_family", family},
      {"current_best_grade", native_image_grade_for_family(family)},
      {"current_quality_gap", gap},
      {"phone_6gb_target",
       {{"goal", "Private offline generation that fits common 6GB phones while offering a real quality choice."},
        {"recommended_model_family", "Bundled SD 2.1 Turbo Q4 quality lane; SDXS-512 Q8 instant lane"},
        {"settings",
         {{"long_edge", 512},
          {"steps", "4 quality / 1 instant"},
          {"cfg", 1.0},
          {"sampler", "Euler A"},
          {"scheduler", "Discrete"},
          {"hires", false},
          {"upscale", false}}},
        {"honesty",
         "The quality lane uses about 2.14GB of model parameters and measured about 2.4GB resident GPU memory in the "
         "Sivo bakeoff. It was markedly cleaner than SDXS on product and full-body tests, but exact text, hands, and "
         "cross-view asymmetry can still drift."}}},
      {"desktop_pitch_target",
       {{"goal", "Good human/product/pitch images while staying in the native SD route."},
        {"recommended_model_family",
         "SDXL Lightning/Hyper-SD for fast previews; photoreal SDXL checkpoint for final stills"},
        {"settings",
         {{"long_edge", "896-1024"},
          {"steps", "4-8 Lightning/Hyper-SD or 24-36 non-distilled SDXL"},
          {"cfg", "about 1.0 for Lightning, 5.5-7.0 for non-distilled SDXL"},
          {"sampler", "Euler for few-step distilled, DPM++/Euler for full SDXL"}}}}},
      {"server_max_target",
       {{"goal", "Best local quality and fewer human deformations through the same Generate button."},
        {"recommended_model_family",
         "SD3.5 / Flux / Qwen-class native packs where stable-diffusion.cpp supports the required encoders"},
        {"settings",
         {{"long_edge", "1024-1536 model-dependent"},
          {"steps", "model dependent; quality profile instead of phone flash"},
          {"device", "GPU server or high VRAM desktop shared to phone through the account/mesh"}}}}},
      {"blocked_assumption",
       "There is no single exact model that is both excellent for pitch-grade humans on a server and genuinely "
       "comfortable offline on a 6GB phone. Sivo should keep one Generate path and select the native model "
       "pack/profile per device."}};
}

json native_image_quality_plan(const json& inventory) {
  const std::string family = first_family(inventory);
  const bool any_model = inventory.is_array() && !inventory.empty();
  const bool server_max = server_max_family(family);
  const bool phone = any_family(inventory, phone_capable_family);
  auto lane = [](const char* id, const char* label, bool ready, const char* target, const char* hardware,
                 const char* engine) {
    return json{{"id", id}, {"label", label}, {"ready", ready}, {"target", target}, {"hardware", hardware}, {"engine", engine}};
  };
  return json{
      {"current_lane", server_max ? "native_sd_server_max" : any_model ? "native_sd_desktop_default" : "not_ready"},
      {"default_engine", "native_sd_server"},
      {"default_runtime", "stable-diffusion.cpp sd-server"},
      {"native_model_inventory", inventory},
      {"recommended_native_image_packs", recommended_native_image_packs(inventory)},
      {"pixel_detail_decoder", pixel_detail_decoder_plan(32.0, "server")},
      {"optional_integrations", {{"nvidia_pid", nvidia_pid_status()}}},
      {"honesty",
       "Sivo' default image engine is the native sd-server/stable-diffusion.cpp stack. It is not a fallback. Quality "
       "depends on the installed native model: the bundled SD2.1 Turbo model is fast, private, and always-local, but "
       "pitch-grade output needs stronger native SD-family or diffusion weights such as SDXL/SD3.5/server-grade "
       "checkpoints. Phone speed needs distilled/mobile SD weights inside the same native Generate flow; CPU-only "
       "phone generation is a draft profile."},
      {"phone_strategy",
       {{"offline_default", "Use native SD with distilled/mobile weights for private on-device drafts and simple assets."},
        {"speed_profile",
         {{"device_profile", "phone"},
          {"quality_tier", "flash"},
          {"max_long_edge", 512},
          {"steps", "1-4 with distilled/mobile SD, 4 with bundled SD2.1 Turbo"},
          {"upscale", false},
          {"hires", false},
          {"refiner", false}}},
        {"quality_profile",
         {{"device_profile", "phone"},
          {"quality_tier", "quality"},
          {"max_long_edge", 512},
          {"steps", "up to 4 with the bundled SD-Turbo pack; model-native few-step limits for other distilled/mobile packs"},
          {"upscale", false},
          {"hires", false},
          {"refiner", false}}},
        {"best_quality",
         "When the phone is signed into the same account as a desktop/server Sivo device, the same native SD Generate "
         "flow can use the strongest available local device profile while keeping the user experience identical."},
        {"research_backed_tarsivo",
         {"MobileDiffusion-style compact SD", "LCM/Latent Consistency few-step checkpoints",
          "SD Turbo/SDXL Turbo/Lightning-style distilled checkpoints", "Android NPU/QNN/NNAPI/ONNX lane where available"}},
        {"status", phone ? "A distilled/mobile native SD model appears installed, so the phone lane can use few-step presets."
                         : "The desktop/server native sd-server path is live. Phone requests use smaller 512px presets now. "
                           "Packaged distilled/mobile SD weights are still needed for good offline phone quality and "
                           "speed."}}},
      {"server_strategy",
       {{"default",
         "Run native sd-server with the best installed SD-family/diffusion model, CUDA/Metal/Vulkan acceleration, and "
         "quality presets tuned per device."},
        {"speed_profile", {{"device_profile", "desktop"}, {"quality_tier", "draft"}, {"max_long_edge", 896}, {"steps", "12+"}}},
        {"quality_profile",
         {{"device_profile", "server"},
          {"quality_tier", "max"},
          {"max_long_edge", "model dependent up to 1536"},
          {"steps", "30-50"}}},
        {"best_quality",
         "Install server-grade native weights such as SDXL/SD3.5/Flux-class models plus companion encoders/VAEs where "
         "required by stable-diffusion.cpp."}}},
      {"lanes",
       {lane("native_sd_server_max", "Native SD Server Max", server_max,
             "Pitch-grade local images, product visuals, concept art, and high-detail assets",
             "Desktop/server GPU host with stronger native SD-family/diffusion weights", "stable-diffusion.cpp sd-server"),
        lane("native_sd_desktop_default", "Native SD Desktop Default", any_model,
             "Private local generation, quick creative iteration, offline demos, smoke tests",
             "Bundled sd-server plus the best model installed in Sivo' model directory", "stable-diffusion.cpp sd-server"),
        lane("native_sd_phone", "Native SD Phone", phone, "On-device private drafts and lightweight image generation",
             "Phone NPU/GPU/CPU with quantized distilled/mobile SD profile", "mobile stable-diffusion.cpp profile")}}};
}

json media_model_policy(const json& inventory, string_view pack_owner, const json& video_rows) {
  auto row = [](std::initializer_list<std::pair<const char*, json>> members) {
    json o = json::object();
    for (const auto& [k, v] : members) o[k] = v;
    return o;
  };
  json media_packs = json::array();
  for (const json& entry : builtin_image_model_catalog(pack_owner)) media_packs.push_back(entry);
  if (video_rows.is_array())
    for (const json& row : video_rows) media_packs.push_back(row);
  return json{
      {"version", 1},
      {"principle",
       "A blank Sivo install probes the device first, then chooses the smallest local model that can work well. The "
       "same native SD Generate flow adapts size, steps, and model profile to the current device instead of "
       "pretending one setting fits every host."},
      {"model_policy",
       {{"images_default", "native Stable Diffusion through the bundled stable-diffusion.cpp sd-server runtime"},
        {"video_default", "native media packs with one Generate flow and device-aware settings"},
        {"missing_model_behavior",
         "show an install/readiness plan and disable local generation buttons instead of silently failing"},
        {"quality_policy",
         "Do not present Turbo/mobile draft models as final-quality human image models. Keep one Generate route, but "
         "select the native model pack, settings, and attached pixel-detail decoder by device capability."}}},
      {"recommended_native_image_packs", recommended_native_image_packs(inventory)},
      {"pixel_detail_decoder_strategy",
       {{"principle",
         "Sivo can build its own PiD-style mobile detail decoder, but it must stay attached to the existing native "
         "Generate path so users never pick between routes."},
        {"phone_6gb", pixel_detail_decoder_plan(6.0, "android")},
        {"phone_10gb", pixel_detail_decoder_plan(10.0, "android")},
        {"desktop_16gb", pixel_detail_decoder_plan(16.0, "desktop")},
        {"server_32gb", pixel_detail_decoder_plan(32.0, "server")}}},
      {"sources",
       {row({{"id", "bundled_runtime"}, {"label", "Bundled native runtime"}, {"where", "inside the Sivo app package"},
             {"used_for", "starting sd-server/Stable Diffusion locally when a supported model is present"}}),
        row({{"id", "starter_native_model"}, {"label", "Starter native model"},
             {"where", "app data model directory when packaged or installed"},
             {"used_for", "private offline drafts, smoke tests, and first-run proof"}}),
        row({{"id", "model_store"}, {"label", "Model Store (Hugging Face)"},
             {"where", "Hugging Face model repositories through /api/models/store/download"},
             {"used_for", "LLM GGUF downloads and future native SD-family packs chosen by device"}}),
        row({{"id", "media_packs"}, {"label", "Media packs"},
             {"where", "Sivo media pack manifest with verified asset URLs and size checks"},
             {"used_for", "large image/video specialist packs on desktop or server hosts"}}),
        row({{"id", "pixel_detail_decoder"}, {"label", "Sivo pixel-detail decoder"},
             {"where", "downloaded only when a compatible device pack exists"},
             {"used_for", "PiD-inspired mobile/server detail improvement after the one native Generate path"}}),
        row({{"id", "account_mesh"}, {"label", "Same-account device mesh"},
             {"where", "paired phone, laptop, desktop, and server devices"},
             {"used_for", "letting the same Generate request use the best available signed-in device while keeping "
                          "one Generate flow"}})}},
      {"devices",
       {row({{"id", "phone"}, {"label", "Phone"},
             {"image_path", "native SD phone profile for lightweight local drafts; native SD quality profile for "
                            "pitch-grade images until distilled/mobile SD weights are packaged"},
             {"image_profile", row({{"device_profile", "phone"}, {"quality_tier", "flash"}, {"max_long_edge", 512},
                                    {"steps", "1-4 with mobile/LCM/Turbo weights, 4 with bundled SD2.1 Turbo"},
                                    {"upscale", false}, {"hires", false}, {"refiner", false}})},
             {"video_path", "native video profile when supported; local phone video packs are not a default install target"},
             {"model_action", "download a small native SD mobile/distilled pack when available"}}),
        row({{"id", "desktop"}, {"label", "Windows/Linux laptop or desktop"},
             {"image_path", "bundled sd-server plus the best installed native SD-family model"},
             {"image_profile", row({{"device_profile", "desktop"}, {"quality_tier", "draft"}, {"max_long_edge", 896},
                                    {"steps", "12-24"}, {"upscale", "optional"}})},
             {"video_path", "install a lite video pack when GPU/VRAM allows"},
             {"model_action", "use bundled starter model first, then install stronger native SD-family weights from "
                              "the model/media store"}}),
        row({{"id", "server"}, {"label", "GPU server"},
             {"image_path", "native sd-server max-quality profile with stronger SDXL/SD3/SD3.5/Flux-class weights where "
                            "supported"},
             {"image_profile", row({{"device_profile", "server"}, {"quality_tier", "max"},
                                    {"max_long_edge", "up to 1536 model-dependent"}, {"steps", "30-50"}, {"upscale", true}})},
             {"video_path", "desktop/server video packs for Wan/LTX-class jobs"},
             {"model_action", "install quality packs once, then let phones and laptops borrow the server through the "
                              "account/mesh"}})}},
      {"capabilities",
       {row({{"id", "chat_operator"}, {"label", "Chat and Operator LLMs"},
             {"source", "GGUF/Ollama/local llama-server models from bundled packs or the Model Store"},
             {"phone", "use a tiny local model when available"},
             {"desktop", "run the default local chat/operator lanes and download stronger GGUF models as needed"},
             {"server", "host large models and helper lanes for every signed-in device"}}),
        row({{"id", "voice"}, {"label", "Hey Sivo voice, STT, and TTS"},
             {"source", "bundled whisper/tts runtimes when packaged, or configured local device/service profile"},
             {"phone", "request microphone permission, then use the local browser/phone transcription profile"},
             {"desktop", "run local wake/voice helpers where available"},
             {"server", "provide higher-quality transcription/TTS lanes for paired devices"}}),
        row({{"id", "memory_embeddings"}, {"label", "Memory and embeddings"},
             {"source", "small local embedding model or server-side embedding lane"},
             {"phone", "sync memory through the account and use the paired device when local embeddings are too heavy"},
             {"desktop", "keep local memory indexed for offline recall"},
             {"server", "build larger semantic indexes and share retrieval with sub-accounts/devices"}})}},
      {"status",
       {{"native_model_present", inventory.is_array() && !inventory.empty()},
        {"media_packs", std::move(media_packs)},
        {"native_inventory", inventory}}}};
}

std::vector<fs::path> media_model_folder_candidates(const server::AppState& state) {
  const auto lanes = media_lanes(state);
  return lanes ? lanes::model_dir_candidates(lanes->folders()) : std::vector<fs::path>{};
}

std::vector<fs::path> media_runtime_folders(server::AppState& state) {
  std::vector<fs::path> out;
  auto add = [&out](const fs::path& p) {
    if (!p.empty() && std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  };
  add(media_state(state).runtime.config().executable.parent_path());
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    add(self.parent_path());
    add(self.parent_path() / "bin");
  }
  const fs::path cwd = fs::current_path(ec);
  if (!ec) {
    add(cwd);
    add(cwd / "bin");
  }
  for (const fs::path& d : media_model_dirs(state)) add(d);
  return out;
}

MediaModelScan scan_media_model_files(server::AppState& state) {
  const std::vector<fs::path> folders = media_runtime_folders(state);
  MediaModelScan scan;
  std::error_code ec;
  scan.runtime_present = fs::is_regular_file(media_state(state).runtime.config().executable, ec) ||
                         file_present_in(folders, {"sd-server", "sd-server.exe", "sd-cli", "sd-cli.exe", "comfyui",
                                                   "comfyui.exe"});
  scan.model_present = file_present_in(folders, {"sdxl-turbo.gguf", "sdxl-turbo-q4.gguf", "flux-schnell.gguf",
                                                 "stable-diffusion.gguf", "image-model.gguf"});
  for (const fs::path& folder : media_model_folder_candidates(state)) {
    if (scan.model_present) break;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code type_ec;
      if (!it->is_regular_file(type_ec)) continue;
      const std::string ext = text::ascii_lower(it->path().extension().string());
      if (in_set(ext, {".gguf", ".safetensors", ".ckpt", ".bin"}) &&
          is_media_model_file_name(it->path().filename().string())) {
        scan.model_present = true;
        break;
      }
    }
  }
  return scan;
}

bool accelerated_media_runtime_present(server::AppState& state) {
  return file_present_in(media_runtime_folders(state),
                         {"sd-server-cuda", "sd-server-cuda.exe", "sd-server-cuda-x86_64-unknown-linux-gnu",
                          "sd-server-cuda-x86_64-pc-windows-msvc.exe", "sd-server-cuda-x86_64-pc-windows-gnu.exe"});
}

asio::awaitable<json> native_media_runtime_status(server::AppState& state, bool runtime_present, bool model_present) {
  const uint16_t port = media_state(state).runtime.port();
  const bool accelerated = co_await server::run_blocking_work(state, [&] { return accelerated_media_runtime_present(state); });
  std::optional<json> options;
  if (state.http_client) {
    MediaClient client(*state.http_client, port);
    auto answer = co_await server::run_blocking_work(
        state, [&client] { return client.get("/sdapi/v1/options", std::chrono::milliseconds(2000)); });
    if (answer && answer->head.status >= 200 && answer->head.status <= 299)
      if (auto parsed = parse_json(answer->body)) options = std::move(*parsed);
  }
  const bool available = options.has_value();
  const json model = options ? runtime_model_name(*options) : json("");
  const std::string current = model.get<std::string>();
  co_return json{{"available", available},
                 {"healthy", available},
                 {"url", "http://127.0.0.1:" + std::to_string(port)},
                 {"port", port},
                 {"runtime", "sd-server"},
                 {"engine", "stable-diffusion.cpp"},
                 {"default_engine", true},
                 {"current_model", current},
                 {"current_model_family", current.empty() ? json(nullptr) : json(native_image_family_for_model(current))},
                 {"managed_by_app", true},
                 {"bundled_runtime_present", runtime_present},
                 {"bundled_model_present", model_present},
                 {"accelerated_runtime_present", accelerated},
                 {"accelerated", available && accelerated},
                 {"performance_tier", accelerated ? "gpu" : "cpu_fallback"},
                 {"metadata_stripped", true},
                 {"options", options ? *options : json::object()}};
}

namespace {

struct StatusParts {
  MediaModelScan scan;
  json inventory;
  std::string gpu = "auto", video_gpu = "auto", pack_owner;
  json gpus = json::array();
};

StatusParts gather_status_parts(server::AppState& state, bool with_settings) {
  StatusParts parts;
  parts.scan = scan_media_model_files(state);
  parts.inventory = native_image_model_inventory(media_model_folder_candidates(state));
  parts.pack_owner = image_pack_owner(media_env(state));
  if (!with_settings) return parts;
  if (state.database) {
    // Both rows are device-wide: the owner's.
    if (auto v = db::get_setting(*state.database, nullptr, 1, "media_cuda_visible_devices")) parts.gpu = *v;
    if (auto v = db::get_setting(*state.database, nullptr, 1, "video_cuda_visible_devices")) parts.video_gpu = *v;
  }
  if (state.lanes)
    for (const lanes::GpuInventoryEntry& g : state.lanes->gpu_inventory.read())
      parts.gpus.push_back(json{{"index", g.index},
                                {"name", g.name},
                                {"vendor", g.vendor},
                                {"vram_total_mb", g.vram_total_mb},
                                {"vram_free_mb", g.vram_free_mb},
                                {"utilization_pct", g.utilization_pct},
                                {"compute_capability", g.compute_capability}});
  return parts;
}

bool available_of(const json& native) {
  const auto it = native.find("available");
  return it != native.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

asio::awaitable<json> image_status_answer(server::AppState& state, json video_rows) {
  StatusParts parts = co_await server::run_blocking_work(state, [&state] { return gather_status_parts(state, true); });
  json native = co_await native_media_runtime_status(state, parts.scan.runtime_present, parts.scan.model_present);
  native["configured_gpu"] = parts.gpu;
  native["configured_video_gpu"] = parts.video_gpu;
  native["gpus"] = std::move(parts.gpus);
  const bool available = available_of(native);
  json error = nullptr;
  if (!available)
    error = parts.scan.model_present
                ? "Sivo' native Stable Diffusion runtime and a supported media model are installed, but the native "
                  "engine is not running on port " +
                      std::to_string(media_state(state).runtime.port()) +
                      ". Start the local media runtime from Settings or Dashboard."
                : std::string("Sivo' native Stable Diffusion runtime is installed, but no supported image model is "
                              "ready in the app models directory. Add a native Stable Diffusion or SDXL model before "
                              "generating locally.");
  co_return json{{"available", available},
                 {"engine", "native_stable_diffusion"},
                 {"native", std::move(native)},
                 {"quality_plan", native_image_quality_plan(parts.inventory)},
                 {"blank_install_plan", media_model_policy(parts.inventory, parts.pack_owner, video_rows)},
                 {"managed_by_app", parts.scan.runtime_present},
                 {"local_runtime_bundled", parts.scan.runtime_present},
                 {"bundled_model_present", parts.scan.model_present},
                 {"queue_running", 0},
                 {"queue_pending", 0},
                 {"error", std::move(error)}};
}

asio::awaitable<json> image_server_stats_answer(server::AppState& state, json video_rows) {
  StatusParts parts = co_await server::run_blocking_work(state, [&state] { return gather_status_parts(state, false); });
  json native = co_await native_media_runtime_status(state, parts.scan.runtime_present, parts.scan.model_present);
  const bool available = available_of(native);
  json checkpoints = json::array();
  for (const json& entry : parts.inventory) {
    if (auto n = entry.find("name"); n != entry.end() && n->is_string()) checkpoints.push_back(*n);
    else if (auto p = entry.find("path"); p != entry.end() && p->is_string()) checkpoints.push_back(*p);
  }
  co_return json{{"online", available},
                 {"available", available},
                 {"status", available ? "ready" : "offline"},
                 {"engine", "native_stable_diffusion"},
                 {"native", std::move(native)},
                 {"queue_pending", 0},
                 {"queue_running", 0},
                 {"checkpoints", std::move(checkpoints)},
                 {"quality_plan", native_image_quality_plan(parts.inventory)},
                 {"blank_install_plan", media_model_policy(parts.inventory, parts.pack_owner, video_rows)}};
}

std::vector<std::pair<std::string, std::string>> missing_media_runtime_facts(const MediaModelScan& scan, bool gpu,
                                                                             bool running) {
  std::vector<std::pair<std::string, std::string>> rows;
  rows.emplace_back("what was asked for", "image");
  rows.emplace_back("the local media runtime (sd-server)",
                    !scan.runtime_present ? "not installed"
                    : gpu                 ? "installed, can use the graphics card"
                                          : "installed, runs on the processor only");
  rows.emplace_back("a image model on this device", scan.model_present ? "present" : "none");
  // Nothing to listen for without both the runtime and a model; a runtime that is up says so.
  rows.emplace_back("is it running", running                                       ? "yes"
                                     : scan.runtime_present && scan.model_present ? "no, nothing is listening on the media port"
                                                                                   : "no");
  rows.emplace_back("what would fix it",
                    !scan.runtime_present && !scan.model_present ? "install the Sivo media runtime and a model for it"
                    : !scan.runtime_present ? "reinstall the Sivo media runtime bundle"
                    : !scan.model_present   ? "Sivo can download a model that suits this device once the person approves it"
                                            : "start the local media runtime from Settings, or turn on media runtime autostart");
  return rows;
}

std::vector<std::pair<std::string, std::string>> describe_missing_media_runtime(server::AppState& state) {
  const MediaModelScan scan = scan_media_model_files(state);
  return missing_media_runtime_facts(scan, accelerated_media_runtime_present(state), media_state(state).runtime.is_up());
}

}  // namespace sivo::media
