#include "lanes/media_model_packs.h"

#include <array>

#include "core/text.h"

namespace sivo::lanes {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Names = std::array<std::string_view, 3>;

constexpr const char* kComfyQwen = "Comfy-Org/Qwen-Image_ComfyUI";
constexpr const char* kComfyQwenEdit = "Comfy-Org/Qwen-Image-Edit_ComfyUI";
constexpr const char* kLightning = "lightx2v/Qwen-Image-2512-Lightning";
constexpr const char* kEditLightning = "lightx2v/Qwen-Image-Edit-2511-Lightning";
constexpr const char* kWan22 = "Comfy-Org/Wan_2.2_ComfyUI_Repackaged";
constexpr const char* kWan21 = "Comfy-Org/Wan_2.1_ComfyUI_repackaged";

constexpr auto kPresentFor = std::chrono::seconds(10);
constexpr auto kAbsentFor = std::chrono::seconds(2);

// Each list is tried in order; the first installed name wins. Shorter lists end in empty names.
constexpr Names kQwenBase = {"qwen_image_2512_bf16.safetensors", "qwen_image_2512_fp8_e4m3fn.safetensors",
                             "qwen_image_fp8_e4m3fn.safetensors"};
constexpr Names kQwenDistill = {"qwen_image_distill_full_bf16.safetensors",
                                "qwen_image_distill_full_fp8_e4m3fn.safetensors", ""};
constexpr Names kQwen4Step = {"qwen_image_2512_fp8_e4m3fn_scaled_comfyui_4steps_v1.0.safetensors", "", ""};
constexpr Names kQwenLightning4 = {"Qwen-Image-2512-Lightning-4steps-V1.0-bf16.safetensors",
                                   "Qwen-Image-2512-Lightning-4steps-V1.0-fp32.safetensors",
                                   "Qwen-Image-Lightning-4steps-V1.0.safetensors"};
constexpr Names kQwenLightning8 = {"Qwen-Image-2512-Lightning-8steps-V1.0-bf16.safetensors",
                                   "Qwen-Image-2512-Lightning-8steps-V1.0-fp32.safetensors",
                                   "Qwen-Image-Lightning-8steps-V1.0.safetensors"};
constexpr Names kEditLightning4 = {"Qwen-Image-Edit-2511-Lightning-4steps-V1.0-bf16.safetensors",
                                   "Qwen-Image-Edit-2511-Lightning-4steps-V1.0-fp32.safetensors",
                                   "Qwen-Image-Lightning-4steps-V1.0.safetensors"};
constexpr Names kEditLightning4Model = {
    "qwen_image_edit_2511_fp8_e4m3fn_scaled_lightning_comfyui_4steps_v1.0.safetensors", "", ""};
constexpr Names kEditLightning8 = {"Qwen-Image-Edit-2511-Lightning-8steps-V1.0-bf16.safetensors",
                                   "Qwen-Image-Edit-2511-Lightning-8steps-V1.0-fp32.safetensors",
                                   "Qwen-Image-Lightning-8steps-V1.0.safetensors"};
constexpr std::array<std::string_view, 5> kQwenEditModels = {
    "qwen_image_edit_2511_bf16.safetensors", "qwen_image_edit_2511_fp8_e4m3fn_scaled.safetensors",
    "qwen_image_edit_fp8_e4m3fn.safetensors", "qwen_image_edit_bf16.safetensors",
    "qwen_image_edit_2511_fp8_e4m3fn_scaled_lightning_comfyui_4steps_v1.0.safetensors"};

// The Wan 2.2 14B lists per direction. The third name of each image-to-video expert is the
// community fp8 e4m3fn scaled repackaging of that expert.
constexpr Names kI2vHigh = {"wan2.2_i2v_high_noise_14B_fp16.safetensors",
                            "wan2.2_i2v_high_noise_14B_fp8_scaled.safetensors",
                            "Wan2_2-I2V-A14B-HIGH_fp8_e4m3fn_scaled_KJ.safetensors"};
constexpr Names kI2vLow = {"wan2.2_i2v_low_noise_14B_fp16.safetensors", "wan2.2_i2v_low_noise_14B_fp8_scaled.safetensors",
                           "Wan2_2-I2V-A14B-LOW_fp8_e4m3fn_scaled_KJ.safetensors"};
constexpr Names kI2vText = {"umt5_xxl_fp16.safetensors", "umt5_xxl_fp8_e4m3fn_scaled.safetensors", ""};
constexpr Names kT2vHigh = {"wan2.2_t2v_high_noise_14B_fp8_scaled.safetensors",
                            "wan2.2_t2v_high_noise_14B_fp16.safetensors", ""};
constexpr Names kT2vLow = {"wan2.2_t2v_low_noise_14B_fp8_scaled.safetensors", "wan2.2_t2v_low_noise_14B_fp16.safetensors",
                           ""};
constexpr Names kT2vText = {"umt5_xxl_fp8_e4m3fn_scaled.safetensors", "umt5_xxl_fp16.safetensors", ""};
constexpr Names kWanVae = {"wan_2.1_vae.safetensors", "wan2.2_vae.safetensors", "wan2.2_vae (1).safetensors"};
constexpr Names kI2vHighLora = {"wan2.2_i2v_A14b_high_noise_lora_rank64_lightx2v_4step_1022.safetensors",
                                "wan2.2_i2v_lightx2v_4steps_lora_v1_high_noise.safetensors", ""};
constexpr Names kI2vLowLora = {"wan2.2_i2v_A14b_low_noise_lora_rank64_lightx2v_4step_1022.safetensors",
                               "wan2.2_i2v_lightx2v_4steps_lora_v1_low_noise.safetensors", ""};
constexpr Names kT2vHighLora = {"wan2.2_t2v_lightx2v_4steps_lora_v1.1_high_noise.safetensors", "", ""};
constexpr Names kT2vLowLora = {"wan2.2_t2v_lightx2v_4steps_lora_v1.1_low_noise.safetensors", "", ""};

}  // namespace

std::string MediaPackFile::hub_path() const {
  if (repository.starts_with("Comfy-Org/"))
    return repository + "/resolve/main/split_files/" + subdir + "/" + filename;
  return repository + "/resolve/main/" + filename;
}

const std::vector<MediaModelPack>& media_model_packs() {
  static const std::vector<MediaModelPack> packs = {
      {"qwen-image-2512",
       "image",
       "Qwen Image 2512 + Edit",
       "Best image pack for text, posters, UI mockups, products, polished photoreal output, and reference-based "
       "edits, now with the official 8-step Lightning lanes.",
       "Use on the desktop or GPU host that serves your phone/tablet.",
       {{"diffusion_models", "qwen_image_2512_fp8_e4m3fn.safetensors", kComfyQwen, 20'000'000'000},
        {"diffusion_models", "qwen_image_edit_fp8_e4m3fn.safetensors", kComfyQwenEdit, 20'000'000'000},
        {"text_encoders", "qwen_2.5_vl_7b_fp8_scaled.safetensors", kComfyQwen, 9'000'000'000},
        {"vae", "qwen_image_vae.safetensors", kComfyQwen, 200'000'000},
        {"loras", "Qwen-Image-2512-Lightning-8steps-V1.0-fp32.safetensors", kLightning, 1'500'000'000},
        {"loras", "Qwen-Image-Edit-2511-Lightning-8steps-V1.0-bf16.safetensors", kEditLightning, 800'000'000}}},
      {"qwen-image-pro",
       "image",
       "Qwen Image Max Quality",
       "Adds bf16 generation plus the official 4-step Lightning lanes so a strong desktop GPU host can push faster "
       "previews and a cleaner final-quality path.",
       "Best on a 24GB+ GPU host after the base Qwen Image pack is installed.",
       {{"diffusion_models", "qwen_image_2512_bf16.safetensors", kComfyQwen, 40'000'000'000},
        {"loras", "Qwen-Image-2512-Lightning-4steps-V1.0-fp32.safetensors", kLightning, 1'500'000'000},
        {"loras", "Qwen-Image-Edit-2511-Lightning-4steps-V1.0-bf16.safetensors", kEditLightning, 800'000'000}}},
      {"wan-video-lite",
       "video",
       "Wan 2.2 Video Lite",
       "Smaller 5B Wan pack for faster text-to-video and image-to-video runs.",
       "Good first video install and the safest pack for mixed hardware.",
       {{"diffusion_models", "wan2.2_ti2v_5B_fp16.safetensors", kWan22, 9'500'000'000},
        {"text_encoders", "umt5_xxl_fp8_e4m3fn_scaled.safetensors", kWan22, 6'500'000'000},
        {"vae", "wan2.2_vae.safetensors", kWan22, 1'300'000'000},
        {"clip_vision", "clip_vision_h.safetensors", kWan21, 1'200'000'000}}},
      {"wan-video-pro",
       "video",
       "Wan 2.2 Video Pro",
       "Higher-quality 14B Wan experts for better motion, texture, and short premium clips.",
       "Best quality on a real GPU host. Phones should pair to that host instead of installing locally.",
       {{"diffusion_models", "wan2.2_t2v_high_noise_14B_fp8_scaled.safetensors", kWan22, 14'000'000'000},
        {"diffusion_models", "wan2.2_t2v_low_noise_14B_fp8_scaled.safetensors", kWan22, 14'000'000'000},
        {"diffusion_models", "wan2.2_i2v_high_noise_14B_fp8_scaled.safetensors", kWan22, 14'000'000'000},
        {"diffusion_models", "wan2.2_i2v_low_noise_14B_fp8_scaled.safetensors", kWan22, 14'000'000'000},
        {"text_encoders", "umt5_xxl_fp8_e4m3fn_scaled.safetensors", kWan22, 6'500'000'000},
        {"text_encoders", "umt5_xxl_fp16.safetensors", kWan22, 11'000'000'000},
        {"vae", "wan_2.1_vae.safetensors", kWan22, 200'000'000},
        {"loras", "wan2.2_i2v_lightx2v_4steps_lora_v1_high_noise.safetensors", kWan22, 500'000'000},
        {"loras", "wan2.2_i2v_lightx2v_4steps_lora_v1_low_noise.safetensors", kWan22, 650'000'000},
        {"loras", "wan2.2_t2v_lightx2v_4steps_lora_v1.1_high_noise.safetensors", kWan22, 1'000'000'000},
        {"loras", "wan2.2_t2v_lightx2v_4steps_lora_v1.1_low_noise.safetensors", kWan22, 1'000'000'000}}},
  };
  return packs;
}

uint64_t media_file_min_bytes(std::string_view subdir, std::string_view filename) {
  static const std::map<std::string, uint64_t, std::less<>> minimums = [] {
    std::map<std::string, uint64_t, std::less<>> m;
    for (const auto& pack : media_model_packs())
      for (const auto& file : pack.files)
        if (file.min_bytes > 0) m[file.subdir + "/" + file.filename] = file.min_bytes;
    return m;
  }();
  std::string key(subdir);
  key += '/';
  key += filename;
  const auto it = minimums.find(key);
  return it == minimums.end() ? 1 : it->second;
}

std::string wan_weight_dtype(std::string_view filename) {
  return text::ascii_lower(filename).find("fp8") != std::string::npos ? "fp8_e4m3fn" : "default";
}

bool asset_status_installed(const json& status) {
  if (!status.is_object()) return false;
  const auto it = status.find("installed");
  return it != status.end() && it->is_boolean() && it->get<bool>();
}

std::pair<uint64_t, json> media_model_rank_key(json entry) {
  uint64_t rank = 0;
  if (entry.is_object()) {
    for (const char* key : {"quality_rank", "min_ram_gb"}) {
      const auto it = entry.find(key);
      if (it != entry.end() && it->is_number_integer() && (it->is_number_unsigned() || it->get<int64_t>() >= 0)) {
        rank = it->get<uint64_t>();
        break;
      }
    }
  }
  return {rank, std::move(entry)};
}

MediaModelFiles::MediaModelFiles(fs::path image_server_dir, std::vector<fs::path> model_dirs, const Clock& clock)
    : models_dir_(std::move(image_server_dir) / "models"), model_dirs_(std::move(model_dirs)), clock_(clock) {}

bool MediaModelFiles::file_present(std::string_view subdir, std::string_view filename) {
  const uint64_t minimum = media_file_min_bytes(subdir, filename);
  const auto now = clock_.steady_now();
  const auto key = std::make_pair(std::string(subdir), std::string(filename));
  {
    std::lock_guard lock(mutex_);
    if (auto it = cache_.find(key); it != cache_.end()) {
      const auto age = now - it->second.checked;
      if (it->second.present && age < kPresentFor) return it->second.size >= minimum;
      if (!it->second.present && age < kAbsentFor) return false;
    }
  }
  std::error_code ec;
  const fs::path path = models_dir_ / std::string(subdir) / std::string(filename);
  uint64_t size = 0;
  if (fs::is_regular_file(path, ec)) {
    const auto s = fs::file_size(path, ec);
    size = ec ? 0 : s;
  }
  const bool present = size >= minimum && size > 0;
  std::lock_guard lock(mutex_);
  cache_[key] = {size, present, now};
  return present;
}

bool MediaModelFiles::file_installed(std::string_view filename) {
  const std::string_view name = text::trim(filename);
  if (name.empty()) return false;
  std::error_code ec;
  for (const auto& dir : model_dirs_)
    if (fs::is_regular_file(dir / std::string(name), ec)) return true;
  return false;
}

std::optional<std::string> MediaModelFiles::first_present(std::string_view subdir,
                                                          std::span<const std::string_view> names) {
  for (auto name : names)
    if (!name.empty() && file_present(subdir, name)) return std::string(name);
  return std::nullopt;
}

std::optional<std::string> MediaModelFiles::find_qwen_image_base_model() {
  return first_present("diffusion_models", kQwenBase);
}
std::optional<std::string> MediaModelFiles::find_qwen_image_distill_model() {
  return first_present("diffusion_models", kQwenDistill);
}
std::optional<std::string> MediaModelFiles::find_qwen_image_4step_model() {
  return first_present("diffusion_models", kQwen4Step);
}
std::optional<std::string> MediaModelFiles::find_qwen_lightning4_lora() { return first_present("loras", kQwenLightning4); }
std::optional<std::string> MediaModelFiles::find_qwen_lightning8_lora() { return first_present("loras", kQwenLightning8); }
std::optional<std::string> MediaModelFiles::find_qwen_edit_lightning4_lora() {
  return first_present("loras", kEditLightning4);
}
std::optional<std::string> MediaModelFiles::find_qwen_edit_lightning4_model() {
  return first_present("diffusion_models", kEditLightning4Model);
}
std::optional<std::string> MediaModelFiles::find_qwen_edit_lightning8_lora() {
  return first_present("loras", kEditLightning8);
}

std::optional<QwenImageFiles> MediaModelFiles::resolve_qwen_image_files_any() {
  auto model = find_qwen_image_base_model();
  if (!model) model = find_qwen_image_distill_model();
  if (!model) model = find_qwen_image_4step_model();
  if (!model || !file_present("text_encoders", "qwen_2.5_vl_7b_fp8_scaled.safetensors") ||
      !file_present("vae", "qwen_image_vae.safetensors"))
    return std::nullopt;
  return QwenImageFiles{*model, "qwen_2.5_vl_7b_fp8_scaled.safetensors", "qwen_image_vae.safetensors"};
}

std::optional<QwenImageFiles> MediaModelFiles::resolve_qwen_image_files() {
  const auto model = first_present("diffusion_models", kQwenEditModels);
  if (!model || !file_present("text_encoders", "qwen_2.5_vl_7b_fp8_scaled.safetensors") ||
      !file_present("vae", "qwen_image_vae.safetensors"))
    return std::nullopt;
  return QwenImageFiles{*model, "qwen_2.5_vl_7b_fp8_scaled.safetensors", "qwen_image_vae.safetensors"};
}

bool MediaModelFiles::wan_lite_files_present(bool image_to_video) {
  return file_present("diffusion_models", "wan2.2_ti2v_5B_fp16.safetensors") &&
         file_present("text_encoders", "umt5_xxl_fp8_e4m3fn_scaled.safetensors") &&
         file_present("vae", "wan2.2_vae.safetensors") &&
         (!image_to_video || file_present("clip_vision", "clip_vision_h.safetensors"));
}

bool MediaModelFiles::wan_14b_files_present(bool image_to_video) {
  const std::vector<std::pair<const char*, const Names*>> lists =
      image_to_video ? std::vector<std::pair<const char*, const Names*>>{{"diffusion_models", &kI2vHigh},
                                                                        {"diffusion_models", &kI2vLow},
                                                                        {"text_encoders", &kI2vText},
                                                                        {"vae", &kWanVae}}
                     : std::vector<std::pair<const char*, const Names*>>{{"diffusion_models", &kT2vHigh},
                                                                        {"diffusion_models", &kT2vLow},
                                                                        {"text_encoders", &kT2vText},
                                                                        {"vae", &kWanVae}};
  for (const auto& [subdir, names] : lists)
    if (!first_present(subdir, *names)) return false;
  return true;
}

bool MediaModelFiles::media_pack_installed(std::string_view pack_id) {
  if (pack_id == "qwen-image-2512")
    return resolve_qwen_image_files_any() && resolve_qwen_image_files() && find_qwen_lightning8_lora() &&
           find_qwen_edit_lightning8_lora();
  if (pack_id == "qwen-image-pro") {
    const auto set = resolve_qwen_image_files_any();
    return set && set->diffusion_model.find("bf16") != std::string::npos &&
           (find_qwen_lightning4_lora() || find_qwen_image_4step_model()) &&
           (find_qwen_edit_lightning4_lora() || find_qwen_edit_lightning4_model());
  }
  if (pack_id == "wan-video-lite") return wan_lite_files_present(true);
  if (pack_id == "wan-video-pro")
    return wan_14b_files_present(false) && wan_14b_files_present(true) && first_present("loras", kI2vHighLora) &&
           first_present("loras", kI2vLowLora) && first_present("loras", kT2vHighLora) &&
           first_present("loras", kT2vLowLora);
  return false;
}

json MediaModelFiles::missing_pack_files(std::string_view pack_id) {
  json missing = json::array();
  for (const auto& pack : media_model_packs()) {
    if (pack.id != pack_id) continue;
    for (const auto& file : pack.files)
      if (!file_present(file.subdir, file.filename))
        missing.push_back({{"subdir", file.subdir}, {"filename", file.filename}});
  }
  return missing;
}

AssetFileState MediaModelFiles::asset_file_state(const std::optional<std::string>& filename) {
  if (!filename) return AssetFileState::unknown;
  return file_installed(*filename) ? AssetFileState::installed : AssetFileState::not_installed;
}

json MediaModelFiles::media_model_asset_status(json entry) {
  if (!entry.is_object()) return entry;
  auto text_member = [](const json& object, const char* key) -> std::optional<std::string> {
    if (!object.is_object()) return std::nullopt;
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? std::optional<std::string>(it->get<std::string>()) : std::nullopt;
  };
  const auto primary = text_member(entry, "filename");
  const auto optimized = text_member(entry, "optimized_filename");
  const AssetFileState primary_state = asset_file_state(primary);
  const AssetFileState optimized_state = asset_file_state(optimized);

  const auto assets = entry.find("assets");
  const bool has_assets = assets != entry.end() && assets->is_array() && !assets->empty();
  bool assets_ok = has_assets;
  if (has_assets) {
    for (const auto& asset : *assets) {
      bool ok = asset_file_state(text_member(asset, "filename")) == AssetFileState::installed;
      if (!ok && asset.is_object()) {
        if (auto alternatives = asset.find("alternatives"); alternatives != asset.end() && alternatives->is_array())
          for (const auto& alt : *alternatives)
            if (alt.is_string() && asset_file_state(alt.get<std::string>()) == AssetFileState::installed) ok = true;
      }
      if (!ok) {
        assets_ok = false;
        break;
      }
    }
  }

  bool installed = false;
  if (auto ready = entry.find("runtime_ready"); ready != entry.end() && ready->is_boolean() && ready->get<bool>())
    installed = true;
  else if (primary || optimized)
    installed = (primary_state == AssetFileState::installed || optimized_state == AssetFileState::installed) &&
                (!has_assets || assets_ok);
  else
    installed = assets_ok;

  const bool optimized_installed = optimized_state == AssetFileState::installed;
  const std::optional<std::string> selected = optimized_installed ? optimized : primary;
  entry["installed"] = installed;
  entry["optimized_installed"] = optimized_installed;
  if (selected) entry["selected_filename"] = *selected;
  entry["install_state"] = installed ? "installed" : "missing";
  return entry;
}

std::vector<json> installed_catalog_statuses(MediaModelFiles& files, const json& catalog) {
  std::vector<json> out;
  if (!catalog.is_array()) return out;
  for (const json& entry : catalog) {
    json status = files.media_model_asset_status(entry);
    if (asset_status_installed(status)) out.push_back(std::move(status));
  }
  return out;
}

std::vector<json> fitting_video_pack_statuses(MediaModelFiles& files, const json& rows, float ram_gb) {
  std::vector<json> out;
  if (!rows.is_array()) return out;
  for (const json& row : rows) {
    json status = files.media_model_asset_status(row);
    bool keep = asset_status_installed(status);
    if (!keep && status.is_object()) {
      const auto downloadable = status.find("downloadable");
      const auto ram = status.find("min_ram_gb");
      keep = downloadable != status.end() && downloadable->is_boolean() && downloadable->get<bool>() &&
             ram != status.end() && ram->is_number() && ram->get<double>() <= static_cast<double>(ram_gb);
    }
    if (keep) out.push_back(std::move(status));
  }
  return out;
}

}  // namespace sivo::lanes
