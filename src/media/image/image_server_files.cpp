#include "media/image/image_server_files.h"

#include <algorithm>
#include <array>

#include "core/text.h"
#include "core/workspace_roots.h"
#include "media/image/prompt_tests.h"

namespace sivo::media {
namespace {

namespace fs = std::filesystem;
using std::string_view;

constexpr std::array<string_view, 6> kModelSubfolders = {
    "checkpoints", "diffusion_models", "text_encoders", "vae", "loras", "upscale_models"};
constexpr std::array<string_view, 3> kQwenBase = {"qwen_image_2512_bf16.safetensors",
                                                  "qwen_image_2512_fp8_e4m3fn.safetensors",
                                                  "qwen_image_fp8_e4m3fn.safetensors"};
constexpr std::array<string_view, 2> kQwenDistill = {"qwen_image_distill_full_bf16.safetensors",
                                                     "qwen_image_distill_full_fp8_e4m3fn.safetensors"};
constexpr std::array<string_view, 1> kQwen4Step = {
    "qwen_image_2512_fp8_e4m3fn_scaled_comfyui_4steps_v1.0.safetensors"};
constexpr std::array<string_view, 5> kQwenEdit = {
    "qwen_image_edit_2511_bf16.safetensors", "qwen_image_edit_2511_fp8_e4m3fn_scaled.safetensors",
    "qwen_image_edit_fp8_e4m3fn.safetensors", "qwen_image_edit_bf16.safetensors",
    "qwen_image_edit_2511_fp8_e4m3fn_scaled_lightning_comfyui_4steps_v1.0.safetensors"};
constexpr std::array<string_view, 3> kQwenLightning4 = {"Qwen-Image-2512-Lightning-4steps-V1.0-bf16.safetensors",
                                                      "Qwen-Image-2512-Lightning-4steps-V1.0-fp32.safetensors",
                                                      "Qwen-Image-Lightning-4steps-V1.0.safetensors"};
constexpr std::array<string_view, 3> kQwenLightning8 = {"Qwen-Image-2512-Lightning-8steps-V1.0-bf16.safetensors",
                                                      "Qwen-Image-2512-Lightning-8steps-V1.0-fp32.safetensors",
                                                      "Qwen-Image-Lightning-8steps-V1.0.safetensors"};
constexpr std::array<string_view, 1> kQwenEdit4Step = {
    "qwen_image_edit_2511_fp8_e4m3fn_scaled_lightning_comfyui_4steps_v1.0.safetensors"};
constexpr std::array<string_view, 3> kQwenEditLightning4 = {
    "Qwen-Image-Edit-2511-Lightning-4steps-V1.0-bf16.safetensors",
    "Qwen-Image-Edit-2511-Lightning-4steps-V1.0-fp32.safetensors", "Qwen-Image-Lightning-4steps-V1.0.safetensors"};
constexpr std::array<string_view, 3> kQwenEditLightning8 = {
    "Qwen-Image-Edit-2511-Lightning-8steps-V1.0-bf16.safetensors",
    "Qwen-Image-Edit-2511-Lightning-8steps-V1.0-fp32.safetensors", "Qwen-Image-Lightning-8steps-V1.0.safetensors"};
constexpr std::array<string_view, 1> kQwenTextEncoder = {"qwen_2.5_vl_7b_fp8_scaled.safetensors"};
constexpr std::array<string_view, 1> kQwenVae = {"qwen_image_vae.safetensors"};
constexpr std::array<string_view, 2> kFluxModel = {"flux1-dev-fp8.safetensors",
                                                   "flux1-schnell-fp8.safetensors"};
constexpr std::array<string_view, 1> kFluxClip = {"clip_l.safetensors"};
constexpr std::array<string_view, 3> kFluxT5 = {"t5xxl_fp8_e4m3fn_scaled.safetensors",
                                                "t5xxl_fp8_e4m3fn.safetensors", "t5xxl_fp16.safetensors"};
constexpr std::array<string_view, 2> kFluxVae = {"flux_ae.safetensors", "ae.safetensors"};
constexpr std::array<string_view, 3> kUpscalers = {"4x-UltraSharp.pth", "RealESRGAN_x4plus.pth",
                                                   "RealESRGAN_x2plus.pth"};
constexpr std::array<string_view, 4> kKnownCheckpoints = {
    "RealVisXL_V5.0_fp16.safetensors", "Juggernaut-XL_v9_RunDiffusionPhoto_v2.safetensors",
    "epicrealismXL_vxviLastfameRealism.safetensors", "animagine-xl-4.0.safetensors"};

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

int install_score(const fs::path& candidate) {
  int score = is_dir(candidate / "models") ? 51 : 1;
  for (string_view sub : kModelSubfolders)
    if (is_dir(candidate / "models" / sub)) score += 10;
  std::error_code ec;
  if (fs::exists(candidate / "main.py", ec) || is_dir(candidate / "ComfyUI")) score += 5;
  return score;
}

std::optional<QwenImageFiles> qwen_set(const fs::path& install, std::optional<std::string> model) {
  if (!model) return std::nullopt;
  auto encoder = find_first_installed_model_file(install, "text_encoders", kQwenTextEncoder);
  auto vae = encoder ? find_first_installed_model_file(install, "vae", kQwenVae) : std::nullopt;
  if (!vae) return std::nullopt;
  return QwenImageFiles{std::move(*model), std::move(*encoder), std::move(*vae)};
}

}  // namespace

std::vector<fs::path> find_image_server_dir(const Env& env) {
  std::vector<fs::path> out;
  auto add = [&out](fs::path p) {
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(std::move(p));
  };
  add(home_folder(env) / "ComfyUI");
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (!ec) {
    add(cwd / "ComfyUI");
    add(cwd.parent_path() / "ComfyUI");
  }
  return out;
}

fs::path find_image_server_install_dir(const Env& env) {
  const std::vector<fs::path> candidates = find_image_server_dir(env);
  std::optional<fs::path> best;
  int best_score = 0;
  for (const fs::path& c : candidates) {
    if (!is_dir(c)) continue;
    const int score = install_score(c);
    if (!best || score > best_score) best = c, best_score = score;
  }
  if (best) return *best;
  return candidates.empty() ? fs::path("ComfyUI") : candidates.front();
}

bool image_server_model_installed(const fs::path& install, string_view subfolder, string_view name) {
  // Only a bare file name is looked up: a name with a separator or a parent step is never present.
  if (name.empty() || name.find('/') != string_view::npos || name.find('\\') != string_view::npos ||
      name == "." || name == "..")
    return false;
  std::error_code ec;
  const fs::path file = install / "models" / subfolder / fs::path(std::string(name));
  return fs::is_regular_file(file, ec) && fs::file_size(file, ec) >= 1 && !ec;
}

std::optional<std::string> find_first_installed_model_file(const fs::path& install, string_view subfolder,
                                                           std::span<const string_view> names) {
  for (string_view name : names)
    if (image_server_model_installed(install, subfolder, name)) return std::string(name);
  return std::nullopt;
}

std::optional<std::string> find_qwen_image_base_model(const fs::path& install) {
  return find_first_installed_model_file(install, "diffusion_models", kQwenBase);
}

std::optional<std::string> find_qwen_image_distill_model(const fs::path& install) {
  return find_first_installed_model_file(install, "diffusion_models", kQwenDistill);
}
std::optional<std::string> find_qwen_image_4step_model(const fs::path& install) {
  return find_first_installed_model_file(install, "diffusion_models", kQwen4Step);
}
std::optional<std::string> find_qwen_lightning4_lora(const fs::path& install) {
  return find_first_installed_model_file(install, "loras", kQwenLightning4);
}
std::optional<std::string> find_qwen_lightning8_lora(const fs::path& install) {
  return find_first_installed_model_file(install, "loras", kQwenLightning8);
}
std::optional<std::string> find_qwen_edit_4step_model(const fs::path& install) {
  return find_first_installed_model_file(install, "diffusion_models", kQwenEdit4Step);
}
std::optional<std::string> find_qwen_edit_lightning4_lora(const fs::path& install) {
  return find_first_installed_model_file(install, "loras", kQwenEditLightning4);
}
std::optional<std::string> find_qwen_edit_lightning8_lora(const fs::path& install) {
  return find_first_installed_model_file(install, "loras", kQwenEditLightning8);
}

std::optional<QwenImageFiles> resolve_qwen_image_files_any(const fs::path& install) {
  auto model = find_qwen_image_base_model(install);
  if (!model) model = find_qwen_image_distill_model(install);
  if (!model) model = find_qwen_image_4step_model(install);
  return qwen_set(install, std::move(model));
}

std::optional<QwenImageFiles> resolve_qwen_image_edit_files(const fs::path& install) {
  return qwen_set(install, find_first_installed_model_file(install, "diffusion_models", kQwenEdit));
}

std::optional<FluxFiles> resolve_flux_files(const fs::path& install) {
  FluxFiles set;
  auto model = find_first_installed_model_file(install, "diffusion_models", kFluxModel);
  if (!model) return std::nullopt;
  auto clip = find_first_installed_model_file(install, "text_encoders", kFluxClip);
  if (!clip) return std::nullopt;
  auto t5 = find_first_installed_model_file(install, "text_encoders", kFluxT5);
  if (!t5) return std::nullopt;
  auto vae = find_first_installed_model_file(install, "vae", kFluxVae);
  if (!vae) return std::nullopt;
  return FluxFiles{std::move(*model), std::move(*clip), std::move(*t5), std::move(*vae)};
}

std::optional<std::string> resolve_upscale_model(const fs::path& install, string_view preferred) {
  if (image_server_model_installed(install, "upscale_models", preferred)) return std::string(preferred);
  return find_first_installed_model_file(install, "upscale_models", kUpscalers);
}

std::vector<std::string> list_installed_checkpoints(const fs::path& install) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(install / "models" / "checkpoints", ec), end; !ec && it != end;
       it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    const std::string name = it->path().filename().string();
    const std::string lower = text::ascii_lower(name);
    if (lower.starts_with("put_") || lower.find("put stable diffusion checkpoints here") != std::string::npos)
      continue;
    bool partial = false;
    for (string_view end_word : {".download", ".downloading", ".part", ".tmp"})
      partial = partial || lower.ends_with(end_word);
    if (partial) continue;
    const std::string ext = text::ascii_lower(it->path().extension().string());
    if (ext == ".safetensors" || ext == ".ckpt" || ext == ".pt" || ext == ".bin" || ext == ".gguf")
      out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::optional<std::string> resolve_installed_checkpoint(const fs::path& install, string_view wanted) {
  const std::vector<std::string> installed = list_installed_checkpoints(install);
  if (installed.empty()) return std::nullopt;
  auto has = [&](string_view name) {
    return std::find(installed.begin(), installed.end(), name) != installed.end();
  };
  if (has(wanted)) return std::string(wanted);
  for (string_view known : kKnownCheckpoints)
    if (has(known)) return std::string(known);
  return installed.front();
}

std::string default_checkpoint_for_mode(string_view mode, const nlohmann::json& settings) {
  if (mode == "sdxl_epic") return std::string(kKnownCheckpoints[2]);
  if (mode == "sdxl_anime") return std::string(kKnownCheckpoints[3]);
  if (mode == "sdxl_general") return std::string(kKnownCheckpoints[1]);
  if (mode == "sdxl_manual" && settings.is_object())
    if (auto it = settings.find("comfyui_image_checkpoint");
        it != settings.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
      return it->get<std::string>();
  return std::string(kKnownCheckpoints[0]);
}

std::string choose_checkpoint_for_mode(string_view mode, const nlohmann::json& settings, string_view lower_prompt,
                                       bool automatic) {
  if (mode == "sdxl_manual" || !automatic) return default_checkpoint_for_mode(mode, settings);
  if (mode == "sdxl_anime" || is_anime_prompt(lower_prompt)) return std::string(kKnownCheckpoints[3]);
  if (mode == "sdxl_epic" || is_cinematic_prompt(lower_prompt)) return std::string(kKnownCheckpoints[2]);
  if (is_product_prompt(lower_prompt) || is_technical_layout_prompt(lower_prompt) || is_photoreal_prompt(lower_prompt))
    return std::string(kKnownCheckpoints[0]);
  return default_checkpoint_for_mode(mode, settings);
}

}  // namespace sivo::media
