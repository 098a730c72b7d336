#include "media/image/image_catalog.h"

#include <algorithm>
#include <cctype>

#include "core/text.h"

namespace sivo::media {
namespace {

using nlohmann::json;

constexpr const char* kDownloadEndpoint = "/api/models/store/download";

json z_image_assets() {
  return json::array({json{{"filename", "z_image_qwen3_4b_instruct_2507-Q5_K_M.gguf"},
                           {"model_id", "unsloth/Qwen3-4B-Instruct-2507-GGUF"},
                           {"remote_filename", "Qwen3-4B-Instruct-2507-Q5_K_M.gguf"},
                           {"bytes", 2889514080ULL}},
                      json{{"filename", "z_image_vae.safetensors"},
                           {"model_id", "Comfy-Org/z_image_turbo"},
                           {"remote_filename", "split_files/vae/ae.safetensors"},
                           {"bytes", 335304388ULL}}});
}

json steps(int draft, int quality) { return json{{"draft", draft}, {"quality", quality}}; }

// What both Z-Image packs share (server GPUs, the same repository, assets and recipe), with the
// pack's own members over it.
json z_image_pack(const std::string& owner, json own) {
  json pack{{"kind", "image"},
            {"engine", "native_sd_server"},
            {"model_family", "native_z_image_family"},
            {"execution_profile", "server"},
            {"host_gpu_required", true},
            {"model_id", owner + "Z-Image-Turbo-GGUF"},
            {"download_endpoint", kDownloadEndpoint},
            {"assets", z_image_assets()},
            {"long_edge", 1024},
            {"steps", steps(9, 9)},
            {"cfg", "1.0"},
            {"sampler", "euler"},
            {"scheduler", "discrete"},
            {"downloadable", true}};
  pack.update(own);
  return pack;
}

double number_or_zero(const json& entry, const char* key) {
  auto it = entry.find(key);
  return it != entry.end() && it->is_number() ? it->get<double>() : 0.0;
}

}  // namespace

std::string image_pack_owner(const Env& env) {
  const std::string given(text::trim(env.get("SIVO_IMAGE_PACK_OWNER").value_or("")));
  // Only a plain account name: it becomes the first part of a hub repository id.
  const bool plain = !given.empty() && given.size() <= 96 && given != "." && given != ".." &&
                     std::all_of(given.begin(), given.end(), [](char c) {
                       return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
                     });
  return plain ? given : std::string(kDefaultImagePackOwner);
}

json builtin_image_model_catalog(std::string_view pack_owner) {
  const std::string owner = std::string(pack_owner) + "/";
  json catalog = json::array();
  catalog.push_back(json{
      {"id", "juggernaut-xl-xi-ada-fp16"},
      {"title", "Juggernaut XL XI · maximum cinema"},
      {"kind", "image"},
      {"engine", "native_sd_server"},
      {"model_family", "native_sdxl"},
      {"model_mode", "sdxl_epic"},
      {"min_ram_gb", 32},
      {"quality_rank", 130},
      {"execution_profile", "server"},
      {"host_gpu_required", true},
      {"target",
       "RTX 2000 Ada and other 16GB desktop/server GPUs: maximum photoreal cinematic stills and director "
       "frames"},
      {"filename", "Juggernaut-XI-byRunDiffusion.safetensors"},
      {"long_edge", 1024},
      {"steps", steps(20, 32)},
      {"cfg", "5.8"},
      {"sampler", "dpm++2m"},
      {"scheduler", "karras"},
      {"downloadable", false},
      {"quality_note",
       "Full SDXL Juggernaut XI checkpoint on Sivo' native stable-diffusion.cpp route. This is the installed "
       "maximum-cinema lane for complex environments, realistic lighting, and stronger negative-prompt "
       "adherence; it "
       "never uses ComfyUI."}});
  catalog.push_back(
      json{{"id", "sdxs-phone-q8"},
           {"title", "Phone SDXS Instant Pack"},
           {"kind", "image"},
           {"engine", "native_sd_server"},
           {"model_family", "native_sdxs"},
           {"min_ram_gb", 6},
           {"quality_rank", 10},
           {"target", "6GB mobile default (Android or iPhone): private local one-step 512px generation"},
           {"model_id", owner + "sdxs-512"},
           {"filename", "sdxs.safetensors"},
           {"optimized_filename", "sdxs-512-dreamshaper-Q8_0.gguf"},
           {"download_endpoint", kDownloadEndpoint},
           {"download_bytes", 882587118ULL},
           {"good_at", "Fast simple pictures on a phone. Words inside the picture come out wrong."},
           {"long_edge", 512},
           {"steps", steps(1, 1)},
           {"cfg", "1.0"},
           {"sampler", "euler_a"},
           {"scheduler", "discrete"},
           {"true_phone_default", true},
           {"downloadable", true},
           {"quality_note",
            "The optimized DreamShaper Q8 build was verified at 512px on the RTX 2000 Ada: about 0.99 "
            "seconds per image "
            "and 762 MiB peak process VRAM. Blank installs use the upstream SDXS safetensors fallback; Sivo "
            "automatically "
            "prefers the smaller verified Q8 build when it is present."}});
  catalog.push_back(
      json{{"id", "sd21-turbo-phone-q4"},
           {"title", "Phone SD 2.1 Turbo Quality Q4"},
           {"kind", "image"},
           {"engine", "native_sd_server"},
           {"model_family", "native_sd21_turbo_bundled"},
           {"min_ram_gb", 6},
           {"quality_rank", 20},
           {"target",
            "6GB Android or iPhone quality mode: cleaner 512px geometry and full-body subjects with one "
            "sequentially loaded bundled model"},
           {"filename", "stable-diffusion-v2-1-turbo-Q4_0.gguf"},
           {"long_edge", 512},
           {"steps", steps(4, 4)},
           {"cfg", "1.0"},
           {"sampler", "euler_a"},
           {"scheduler", "discrete"},
           {"bundled", true},
           {"true_phone_quality", true},
           {"downloadable", false},
           {"quality_note",
            "Sivo' controlled 512px bakeoff found materially cleaner product geometry and full-body "
            "coherence than the "
            "one-step SDXS instant lane. The model contains about 2.14GB of parameters and measured about "
            "2.4GB resident "
            "GPU memory, leaving headroom inside a sequential 6GB device budget. Four steps were cleaner "
            "than 6/8/10 for "
            "this distilled checkpoint."}});
  catalog.push_back(
      json{{"id", "sdxl-lightning-phone-q4"},
           {"title", "SDXL Lightning Phone Plus Pack"},
           {"kind", "image"},
           {"engine", "native_sd_server"},
           {"model_family", "native_lightning_distilled"},
           {"min_ram_gb", 10},
           {"target",
            "10GB phones and light laptops: noticeably better composition through the same Generate button"},
           {"model_id", owner + "SDXL-Lightning-GGUF"},
           {"filename", "sdxl_lightning_4step.q4_0.gguf"},
           {"download_endpoint", kDownloadEndpoint},
           {"download_bytes", 2584858432ULL},
           {"good_at",
            "Better shapes and composition than the phone pack. Words inside the picture come out wrong."},
           {"long_edge", 768},
           {"steps", steps(4, 6)},
           {"cfg", "1.0-1.8"},
           {"downloadable", true},
           {"quality_note",
            "Few-step SDXL quality profile for larger phones. Still one native SD path, not an expert graph "
            "route."}});
  catalog.push_back(json{
      {"id", "sdxl-lightning-quality-q5"},
      {"title", "SDXL Lightning Quality Pack"},
      {"kind", "image"},
      {"engine", "native_sd_server"},
      {"model_family", "native_lightning_distilled"},
      {"min_ram_gb", 16},
      {"min_vram_gb", 6},
      {"target", "High-RAM phone, laptop, and small desktop quality mode"},
      {"model_id", owner + "SDXL-Lightning-GGUF"},
      {"filename", "sdxl_lightning_4step.q5_1.gguf"},
      {"download_endpoint", kDownloadEndpoint},
      {"download_bytes", 3152636192ULL},
      {"good_at",
       "General pictures at 896px, one file, quick to install. Words inside the picture come out wrong."},
      {"long_edge", 896},
      {"steps", steps(4, 8)},
      {"cfg", "1.0-2.0"},
      {"downloadable", true},
      {"quality_note", "Better quantization and more headroom for the same native Generate path."}});
  catalog.push_back(z_image_pack(owner, json{
      {"id", "z-image-turbo-ada-q8"},
      {"title", "Z-Image Turbo Maximum Q8"},
      {"min_ram_gb", 32},
      {"min_vram_gb", 12},
      {"quality_rank", 110},
      {"target", "RTX 2000 Ada and other 16GB desktop/server GPUs: highest verified local Z-Image fidelity"},
      {"filename", "z_image_turbo-Q8_0.gguf"},
      {"download_bytes", 6577440704ULL},
      {"good_at",
       "The sharpest local pictures, and the only one here that spells words correctly inside the image."},
      {"quality_note",
       "Maximum-fidelity Q8 Z-Image Turbo diffusion weights with the verified Euler/Discrete Ada profile. A "
       "real "
       "1024px Rarerorid comparison completed in about 68 seconds and produced cleaner single-product "
       "geometry than "
       "the prior Q5/Heun profile."}}));
  catalog.push_back(z_image_pack(owner, json{
      {"id", "z-image-turbo-ada-q5"},
      {"title", "Z-Image Turbo Max Q5"},
      {"min_ram_gb", 24},
      {"min_vram_gb", 10},
      {"quality_rank", 100},
      {"target",
       "RTX 2000 Ada and other 16GB desktop/server GPUs: maximum local photorealism and instruction "
       "adherence"},
      {"filename", "z_image_turbo-Q5_0.gguf"},
      {"download_bytes", 4542547904ULL},
      {"good_at",
       "Sharp, photo-like pictures, and it spells words correctly inside the image where SDXL garbles them."},
      {"quality_note",
       "Quality-first Q5 Z-Image Turbo pack. Uses the model-native eight-forward recipe at 1024px with the "
       "verified "
       "Euler/Discrete Ada profile and stays separate from the 683MB SDXS instant phone pack."}}));
  catalog.push_back(json{
      {"id", "flux-schnell-server-q4"},
      {"title", "Server Flux Schnell Pack"},
      {"kind", "image"},
      {"engine", "native_sd_server"},
      {"model_family", "native_flux_family"},
      {"min_ram_gb", 32},
      {"min_vram_gb", 12},
      {"target",
       "Desktop/server max-quality local stills shared to signed-in phones through "
       "the device mesh"},
      {"model_id", owner + "FLUX.1-schnell-gguf"},
      {"filename", "flux1-schnell-q4_0.gguf"},
      {"download_endpoint", kDownloadEndpoint},
      {"download_bytes", 6884606880ULL},
      {"good_at", "Strong prompt following on a big desktop GPU. Words inside the picture are unreliable."},
      {"long_edge", 1024},
      {"steps", steps(4, 8)},
      {"cfg", "model-native"},
      {"downloadable", true},
      {"quality_note",
       "High-end local image lane for devices that can afford it. It is not the 6GB phone default."}});
  return catalog;
}

uint64_t DownloadableImageModel::total_bytes() const {
  uint64_t sum = 0;
  for (const ModelDownloadFile& f : files) sum += f.bytes;
  return sum;
}

std::vector<DownloadableImageModel> list_downloadable_image_models(const json& catalog) {
  std::vector<DownloadableImageModel> out;
  if (!catalog.is_array()) return out;
  auto text_of = [](const json& o, const char* key) -> std::optional<std::string> {
    auto it = o.find(key);
    if (it == o.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
    return it->get<std::string>();
  };
  auto positive = [](const json& o, const char* key) -> std::optional<uint64_t> {
    auto it = o.find(key);
    if (it == o.end() || !it->is_number_integer() || it->get<int64_t>() <= 0) return std::nullopt;
    return it->get<uint64_t>();
  };
  for (const json& entry : catalog) {
    if (!entry.is_object() || entry.value("kind", json()) != "image" ||
        entry.value("downloadable", json()) != true)
      continue;
    auto id = text_of(entry, "id"), title = text_of(entry, "title"), model = text_of(entry, "model_id"),
         file = text_of(entry, "filename");
    auto bytes = positive(entry, "download_bytes");
    if (!id || !title || text::trim(*title).empty() || !model || !file || !bytes) continue;
    DownloadableImageModel m{*id,
                             std::string(text::trim(*title)),
                             std::string(text::trim(entry.value("good_at", std::string()))),
                             {}};
    m.files.push_back({*file, *model, text_of(entry, "remote_filename"), *bytes});
    bool whole = true;
    if (auto assets = entry.find("assets"); assets != entry.end() && assets->is_array())
      for (const json& a : *assets) {
        auto af = a.is_object() ? text_of(a, "filename") : std::nullopt;
        auto am = a.is_object() ? text_of(a, "model_id") : std::nullopt;
        auto ab = a.is_object() ? positive(a, "bytes") : std::nullopt;
        if (!af || !am || !ab) {
          whole = false;
          break;
        }
        m.files.push_back({*af, *am, text_of(a, "remote_filename"), *ab});
      }
    if (whole) out.push_back(std::move(m));
  }
  return out;
}

bool catalog_entry_fits(float ram_gb, const json& entry) {
  const auto ram = entry.find("min_ram_gb");
  if (ram == entry.end() || !ram->is_number() || ram->get<double>() > ram_gb) return false;
  const auto weights = entry.find("weights_gb");
  if (weights == entry.end() || !weights->is_number()) return true;
  return 0.55 * ram_gb >= weights->get<double>();
}

std::optional<json> pick_best_fitting_catalog_model(const std::vector<json>& entries, float ram_gb) {
  std::optional<json> best;
  for (const json& e : entries) {
    if (!catalog_entry_fits(ram_gb, e)) continue;
    if (best) {
      const double ram = number_or_zero(e, "min_ram_gb"), best_ram = number_or_zero(*best, "min_ram_gb");
      if (ram < best_ram) continue;
      if (ram == best_ram && number_or_zero(e, "quality_rank") < number_or_zero(*best, "quality_rank"))
        continue;
    }
    best = e;
  }
  return best;
}

}  // namespace sivo::media
