#include "media/image/media_models.h"

#include <algorithm>
#include <array>
#include <tuple>

#include "core/text.h"
#include "lanes/gpu_inventory.h"
#include "media/image/prompt_tests.h"

namespace sivo::media {
namespace {

namespace fs = std::filesystem;

bool has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }
template <size_t N>
bool has_any(std::string_view text, const std::array<std::string_view, N>& parts) {
  return std::any_of(parts.begin(), parts.end(), [&](std::string_view p) { return has(text, p); });
}
std::string lower(std::string_view s) { return text::ascii_lower(s); }
std::string extension_of(std::string_view name) {
  const size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string() : lower(name.substr(dot + 1));
}
std::string file_name_of(const fs::path& path) { return path.filename().string(); }

constexpr std::array<std::string_view, 40> kDefaultKeywords{"stable-diffusion-3.5",
                                                            "stable-diffusion-3",
                                                            "mobilediffusion",
                                                            "mobile-diffusion",
                                                            "mobile_diffusion",
                                                            "latent-consistency",
                                                            "latent_consistency",
                                                            "lcm",
                                                            "lightning",
                                                            "sdxs",
                                                            "segmind-vega",
                                                            "segmind_vega",
                                                            "hyper-sd",
                                                            "hypersd",
                                                            "sd-turbo",
                                                            "sdxl-turbo",
                                                            "dreamshaper",
                                                            "realvis",
                                                            "juggernaut",
                                                            "epicrealism",
                                                            "sd15",
                                                            "sd3.5",
                                                            "sd3_5",
                                                            "sd3",
                                                            "sdxl",
                                                            "stable-diffusion-xl",
                                                            "flux",
                                                            "qwen-image",
                                                            "qwen_image",
                                                            "z-image",
                                                            "z_image",
                                                            "stable-diffusion",
                                                            "stable_diffusion",
                                                            "wan",
                                                            "ltx",
                                                            "video",
                                                            "triposr",
                                                            "hunyuan3d",
                                                            "mesh",
                                                            "3d"};

constexpr std::array<std::string_view, 47> kFamilyOrder{"sdxs",
                                                        "segmind-vega",
                                                        "segmind_vega",
                                                        "lightning",
                                                        "sdxl-turbo",
                                                        "stable-diffusion-xl-1.0-turbo",
                                                        "stable_diffusion_xl_1_0_turbo",
                                                        "stable-diffusion-v2-1-turbo",
                                                        "stable_diffusion_v2_1_turbo",
                                                        "hyper-sd",
                                                        "hypersd",
                                                        "mobilediffusion",
                                                        "mobile-diffusion",
                                                        "mobile_diffusion",
                                                        "latent-consistency",
                                                        "latent_consistency",
                                                        "lcm",
                                                        "sd-turbo",
                                                        "stable-diffusion-3.5",
                                                        "stable_diffusion_3.5",
                                                        "sd3.5",
                                                        "sd3_5",
                                                        "stable-diffusion-3",
                                                        "stable_diffusion_3",
                                                        "sd3",
                                                        "flux",
                                                        "qwen-image",
                                                        "qwen_image",
                                                        "z-image",
                                                        "z_image",
                                                        "juggernaut",
                                                        "realvis",
                                                        "epicrealism",
                                                        "dreamshaper-xl",
                                                        "stable-diffusion-xl",
                                                        "stable_diffusion_xl",
                                                        "sdxl",
                                                        "dreamshaper",
                                                        "sd15",
                                                        "stable-diffusion",
                                                        "stable_diffusion",
                                                        "wan",
                                                        "ltxv",
                                                        "ltx-video",
                                                        "ltx",
                                                        "triposr",
                                                        "hunyuan3d"};

bool is_realvis_fast_gguf(std::string_view n) {
  return extension_of(n) == "gguf" && has(n, ".native.") && has(n, "realvis") &&
         (has(n, "lightning") || has(n, "turbo"));
}
bool is_segmind_vega_fast_gguf(std::string_view n) {
  return extension_of(n) == "gguf" && has(n, ".native.") &&
         (has(n, "segmind-vega") || has(n, "segmind_vega")) && (has(n, "lightning") || has(n, "turbo"));
}

bool some_gpu_holds(const std::vector<lanes::GpuInfo>& gpus, uint64_t need) {
  return std::any_of(gpus.begin(), gpus.end(), [need](const lanes::GpuInfo& g) {
    return (g.free_vram_mb != 0 ? g.free_vram_mb : g.vram_mb) >= need;
  });
}

// The machine's free memory leaves room for the file (its size in whole MiB, when known and not
// 0) and `spare` MiB more; unknown figures skip the test.
bool memory_leaves_room(const fs::path& path, uint64_t spare) {
  std::error_code ec;
  const uintmax_t bytes = fs::file_size(path, ec);
  if (ec) return true;
  const uint64_t mb = static_cast<uint64_t>(bytes) >> 20;
  if (mb == 0) return true;
  const std::optional<uint64_t> available = lanes::read_mem_available_mb();
  return !available || *available >= mb + spare;
}

// A Z-Image model's folder holds its Qwen3 text encoder and its VAE.
bool z_image_companions_beside(const fs::path& model) {
  const fs::path dir = model.has_parent_path() ? model.parent_path() : fs::path(".");
  bool encoder = false, vae = false;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec)) continue;
    const std::string n = lower(file_name_of(it->path()));
    if (has(n, "z_image") && has(n, "qwen3")) encoder = true;
    if (n == "z_image_vae.safetensors") vae = true;
  }
  return encoder && vae;
}

std::vector<fs::path> weight_files(const ModelDirs& dirs) {
  std::vector<fs::path> out;
  for (const fs::path& dir : dirs) {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code type_ec;
      if (it->is_regular_file(type_ec) && is_media_weight_file(it->path())) out.push_back(it->path());
    }
  }
  return out;
}

void rank(std::vector<fs::path>& files, const std::vector<lanes::GpuInfo>& gpus) {
  std::vector<std::pair<MediaFileKey, fs::path>> keyed;
  for (fs::path& f : files) keyed.push_back({media_file_sort_key(f, gpus), f});
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  files.clear();
  for (auto& [key, f] : keyed) files.push_back(std::move(f));
}

}  // namespace

bool is_media_weight_file(const fs::path& path) {
  const std::string e = extension_of(file_name_of(path));
  return e == "gguf" || e == "safetensors" || e == "ckpt" || e == "bin";
}
bool is_wan_model(std::string_view name) { return has(lower(name), "wan"); }
bool is_ltx_model(std::string_view name) {
  const std::string n = lower(name);
  return has(n, "ltxv") || has(n, "ltx-video") || has(n, "ltx-");
}
bool is_z_image_model(std::string_view name) {
  const std::string n = lower(name);
  return has(n, "z_image") || has(n, "z-image");
}
bool is_sdxl_family_model(std::string_view n) {
  return has_any(
      n, std::array<std::string_view, 7>{"sdxl", "stable-diffusion-xl", "stable_diffusion_xl", "juggernaut",
                                         "realvis", "epicrealism", "dreamshaper-xl"});
}
bool is_sdxl_fast_gguf_model(std::string_view name) {
  const std::string n = lower(name);
  return (has(n, "sdxl") || has(n, "stable-diffusion-xl") || has(n, "stable_diffusion_xl")) &&
         extension_of(n) == "gguf" && (has(n, "lightning") || has(n, "turbo"));
}
bool is_sdxl_fast_checkpoint(std::string_view name) {
  const std::string n = lower(name), e = extension_of(n);
  return (e == "safetensors" || e == "ckpt") &&
         has_any(n,
                 std::array<std::string_view, 4>{"realvis", "juggernaut", "epicrealism", "dreamshaper-xl"}) &&
         (has(n, "lightning") || has(n, "turbo"));
}
bool is_fast_draft_media_model(std::string_view name) {
  const std::string n = lower(name);
  if (has_any(n, std::array<std::string_view, 12>{"sdxs", "sdxl-turbo", "sd-turbo", "lightning", "hyper-sd",
                                                  "hypersd", "mobilediffusion", "mobile-diffusion",
                                                  "mobile_diffusion", "latent-consistency",
                                                  "latent_consistency", "lcm"}))
    return true;
  if (has(n, "turbo") && (has(n, "stable-diffusion-xl") || has(n, "stable_diffusion_xl") || has(n, "sdxl")))
    return true;
  return has(n, "stable-diffusion-v2-1-turbo") || has(n, "stable_diffusion_v2_1_turbo");
}
bool is_wan_i2v_14b_low_noise_model(std::string_view name) {
  const std::string n = lower(name);
  return has(n, "wan2.2") && has(n, "i2v") && has(n, "14b") &&
         (has(n, "low_noise") || has(n, "low-noise") || has(n, "lownoise") || has(n, "-low_"));
}
bool is_wan_i2v_lownoise_model(std::string_view name) {
  const std::string n = lower(name);
  return has(n, "wan2.2-i2v-a14b-lownoise") || has(n, "wan2_2-i2v-a14b-low");
}

uint64_t media_vram_need_mb(std::string_view name) {
  const std::string n = lower(name);
  if (is_wan_model(n)) return 8192;
  if (is_ltx_model(n)) return 10240;
  if (has(n, "sdxs")) return 1536;
  if (is_z_image_model(n)) return has(n, "q8") ? 14336 : 12288;
  if (is_realvis_fast_gguf(n)) return 6144;
  if (is_segmind_vega_fast_gguf(n)) return 3072;
  if (is_sdxl_fast_checkpoint(n)) return 8192;
  if (extension_of(n) != "gguf" && is_sdxl_family_model(n)) return 10240;
  if (is_sdxl_family_model(n)) return 6144;
  if (is_fast_draft_media_model(n)) return 4096;
  return 8192;
}

// The families before "wan" are image families; from it on, video and 3D.
constexpr size_t kImageFamilyCount = 41;
static_assert(kFamilyOrder[kImageFamilyCount] == "wan");

bool names_image_model_family(std::string_view n) {
  for (size_t i = 0; i < kImageFamilyCount; ++i)
    if (has(n, kFamilyOrder[i])) return true;
  return false;
}

uint64_t media_family_order(std::string_view n) {
  for (size_t i = 0; i < kFamilyOrder.size(); ++i)
    if (has(n, kFamilyOrder[i])) return i;
  return 47;
}

uint64_t quant_quality_rank(std::string_view n) {
  if (has(n, "q8") || has(n, "fp16") || has(n, "bf16")) return 0;
  if (has(n, "q6")) return 1;
  if (has(n, "q5_1") || has(n, "q5-1")) return 2;
  if (has(n, "q5")) return 3;
  if (has(n, "q4_1") || has(n, "q4-1")) return 4;
  if (has(n, "q4")) return 5;
  if (has(n, "q3")) return 6;
  if (has(n, "q2")) return 7;
  return 8;
}

uint64_t media_model_priority(const fs::path& path, const std::vector<lanes::GpuInfo>& gpus) {
  const std::string n = lower(file_name_of(path));
  const uint64_t need = media_vram_need_mb(n);
  bool usable = true;
  if (is_z_image_model(n)) {
    usable = z_image_companions_beside(path) && some_gpu_holds(gpus, need);
  } else if (is_segmind_vega_fast_gguf(n)) {
    usable = memory_leaves_room(path, 1024) && (gpus.empty() || some_gpu_holds(gpus, need));
  } else if (is_realvis_fast_gguf(n)) {
    usable = memory_leaves_room(path, 2048) && some_gpu_holds(gpus, need);
  } else if (is_sdxl_fast_checkpoint(n)) {
    usable = some_gpu_holds(gpus, need);
  }
  if (has(n, "wan") || has(n, "ltx") || has(n, "triposr") || has(n, "hunyuan3d")) return 90;
  if (extension_of(n) != "gguf") return is_sdxl_fast_checkpoint(n) && usable ? 0 : 80;
  if (is_realvis_fast_gguf(n)) return usable ? 5 : 70;
  if (is_segmind_vega_fast_gguf(n)) return usable ? 8 : 65;
  if (is_z_image_model(n)) return usable ? 1 : 75;
  if (has(n, "sdxs")) return 5;
  if (has_any(n,
              std::array<std::string_view, 6>{"lightning", "sdxl-turbo", "stable-diffusion-xl-1.0-turbo",
                                              "stable_diffusion_xl_1_0_turbo", "stable-diffusion-v2-1-turbo",
                                              "stable_diffusion_v2_1_turbo"}))
    return 10;
  if (has_any(n, std::array<std::string_view, 4>{"realvis", "juggernaut", "epicrealism", "dreamshaper-xl"}))
    return has(n, "turbo") ? 20 : 70;
  return 20;
}

MediaFileKey media_file_sort_key(const fs::path& path, const std::vector<lanes::GpuInfo>& gpus) {
  const std::string name = file_name_of(path), low = lower(name);
  return {media_model_priority(path, gpus), media_family_order(low), quant_quality_rank(low), name};
}

MediaEncoderKey media_encoder_sort_key(const fs::path& path, const std::vector<lanes::GpuInfo>& gpus) {
  const std::string low = lower(file_name_of(path));
  const uint64_t precision = has(low, "fp16") ? 0 : has(low, "q8") ? 1 : 2;
  return {precision, media_file_sort_key(path, gpus)};
}

std::optional<fs::path> find_media_model_by_name(const ModelDirs& dirs, std::string_view raw) {
  const std::string_view name = text::trim(raw);
  if (name.empty() || has(name, "/") || has(name, "\\") || has(name, "..")) return std::nullopt;
  if (fs::path(std::string(name)).filename().string() != name || !is_media_weight_file(std::string(name)))
    return std::nullopt;
  for (const fs::path& dir : dirs) {
    std::error_code ec;
    const fs::path candidate = dir / std::string(name);
    if (fs::is_regular_file(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

std::optional<fs::path> find_best_media_model(const ModelDirs& dirs,
                                              const std::optional<std::string>& requested,
                                              const std::vector<lanes::GpuInfo>& gpus) {
  if (requested)
    if (auto named = find_media_model_by_name(dirs, *requested)) return named;
  std::vector<fs::path> candidates;
  for (fs::path& f : weight_files(dirs)) {
    const std::string n = lower(file_name_of(f));
    if (!has_any(n, kDefaultKeywords)) continue;
    if (has(n, "z_image_qwen") || has(n, "z-image-qwen") || n == "z_image_vae.safetensors" ||
        n == "z-image-vae.safetensors")
      continue;
    candidates.push_back(std::move(f));
  }
  rank(candidates, gpus);
  if (candidates.empty()) return std::nullopt;
  return candidates.front();
}

std::optional<fs::path> choose_media_model_file(const ModelDirs& dirs,
                                                const std::optional<std::string>& requested,
                                                const std::optional<std::string>& preferred,
                                                const std::vector<lanes::GpuInfo>& gpus) {
  if (requested && !text::trim(*requested).empty()) {
    if (auto named = find_media_model_by_name(dirs, *requested)) return named;
    if (auto best = find_best_media_model(dirs, requested, gpus)) return best;
  }
  const auto best = find_best_media_model(dirs, std::nullopt, gpus);
  const auto pref = find_best_media_model(dirs, preferred, gpus);
  if (!pref) return best;
  if (!best) return pref;
  const bool same = *pref == *best;
  if (is_fast_draft_media_model(file_name_of(*pref)) && !is_fast_draft_media_model(file_name_of(*best)) &&
      !same)
    return best;
  if (media_model_priority(*pref, gpus) <= media_model_priority(*best, gpus)) return pref;
  return same ? pref : best;
}

std::optional<fs::path> find_media_companion(const ModelDirs& dirs, const std::vector<std::string>& keywords,
                                             const std::vector<lanes::GpuInfo>& gpus) {
  std::vector<fs::path> found;
  for (fs::path& f : weight_files(dirs)) {
    const std::string n = lower(file_name_of(f));
    if (std::all_of(keywords.begin(), keywords.end(), [&](const std::string& k) { return has(n, lower(k)); }))
      found.push_back(std::move(f));
  }
  rank(found, gpus);
  if (found.empty()) return std::nullopt;
  return found.front();
}

std::string native_image_family_for_model(std::string_view name) {
  const std::string n = lower(name);
  auto any = [&](std::initializer_list<std::string_view> parts) {
    return std::any_of(parts.begin(), parts.end(), [&](std::string_view p) { return has(n, p); });
  };
  if (has(n, "sdxs")) return "native_sdxs";
  if (any({"mobilediffusion", "mobile-diffusion", "mobile_diffusion"})) return "native_mobile_diffusion";
  if (any({"latent-consistency", "latent_consistency", "lcm"})) return "native_lcm_distilled";
  if (has(n, "lightning")) return "native_lightning_distilled";
  if (any({"segmind-vega", "segmind_vega"})) return "native_sdxl_vega";
  if (any({"hyper-sd", "hypersd"})) return "native_hyper_sd_distilled";
  if (has(n, "sdxl-turbo") ||
      (has(n, "turbo") && any({"stable-diffusion-xl", "stable_diffusion_xl", "sdxl"})) || has(n, "sd-turbo"))
    return "native_turbo_distilled";
  if (any({"stable-diffusion-3.5", "stable_diffusion_3.5", "sd3.5", "sd3_5"})) return "native_sd3_5";
  if (any({"stable-diffusion-3", "stable_diffusion_3", "sd3"})) return "native_sd3";
  if (any({"stable-diffusion-xl", "stable_diffusion_xl", "sdxl", "juggernaut", "realvis", "epicrealism",
           "dreamshaper-xl"}))
    return "native_sdxl";
  if (has(n, "flux")) return "native_flux_family";
  if (any({"qwen-image", "qwen_image"})) return "native_qwen_image_family";
  if (any({"z-image", "z_image"})) return has(n, "turbo") ? "native_z_image_family" : "native_z_image_base";
  if (has(n, "wan")) return "native_video_wan";
  if (has(n, "ltx")) return "native_video_ltx";
  if (any({"triposr", "hunyuan3d"})) return "native_3d";
  if (any({"stable-diffusion-v2-1-turbo", "stable_diffusion_v2_1_turbo"})) return "native_sd21_turbo_bundled";
  return "native_sd";
}

nlohmann::json native_quality_notice(std::string_view family, std::string_view prompt) {
  const std::string grade = native_image_grade_for_family(family);
  const bool draft = grade == "fast_draft" || grade == "phone_draft";
  const bool limited =
      draft && prompt_contains_any_term(text::ascii_lower(prompt), {"person", "people", "human", "man", "woman", "boy",
                                                                   "girl", "adult", "portrait", "face", "hands"});
  std::string message;
  if (limited)
    message =
        "The current native model is a fast/mobile draft model. It can make private local images quickly, but human "
        "anatomy, faces, hands, and full-body composition will visibly deform. For pitch-grade people images, install "
        "a stronger native SD-quality pack and keep the same Generate flow.";
  else if (grade == "phone_quality" && family == "native_sd21_turbo_bundled")
    message =
        "The bundled SD 2.1 Turbo Q4 quality lane fits the 6GB budget and materially improves product geometry and "
        "full-body coherence over the instant SDXS lane. Exact hands, text, object counts, and independently "
        "generated asymmetric views can still drift.";
  else if (grade == "phone_quality")
    message =
        "The current SDXS model is the instant small-phone lane. It is exceptionally compact and fast, but the "
        "bundled SD 2.1 Turbo Q4 quality lane is preferred when geometry and full-body coherence matter.";
  else if (draft)
    message =
        "The current native model is optimized for speed and privacy. It is acceptable for drafts, icons, simple "
        "objects, and smoke tests, not final pitch-grade imagery.";
  else
    message =
        "The current native model family is suitable for higher-quality local generation when paired with the "
        "matching settings and hardware profile.";
  return {{"grade", grade},
          {"human_scene_quality_limited", limited},
          {"message", message},
          {"recommended_next",
           "Use one native Generate route, but pick the model pack by device: 6GB phones use bundled SD 2.1 Turbo "
           "Q4 for quality or SDXS Q8 for instant previews; desktops use SDXL Lightning/Hyper-SD or photoreal SDXL; "
           "GPU servers use SD3.5/Flux/Qwen-class packs."}};
}

std::string native_image_grade_for_family(std::string_view f) {
  if (f == "native_sd3_5" || f == "native_sd3" || f == "native_flux_family" ||
      f == "native_qwen_image_family" || f == "native_z_image_family" || f == "native_z_image_base")
    return "server_quality";
  if (f == "native_sdxl") return "pitch_quality";
  if (f == "native_sdxl_vega") return "compact_quality";
  if (f == "native_sdxs" || f == "native_sd21_turbo_bundled") return "phone_quality";
  if (f == "native_lightning_distilled" || f == "native_hyper_sd_distilled") return "fast_quality";
  if (f == "native_mobile_diffusion" || f == "native_lcm_distilled") return "phone_draft";
  if (f == "native_turbo_distilled") return "fast_draft";
  return "unknown";
}

}  // namespace sivo::media
