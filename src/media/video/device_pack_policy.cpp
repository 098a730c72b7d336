#include "media/video/device_pack_policy.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <vector>

#include "lanes/loopback_socket.h"
#include "media/image/image_catalog.h"
#include "media/image/image_status.h"

namespace sivo::media {
namespace {

using nlohmann::json;

bool says_installed(const std::optional<json>& status) {
  return status && lanes::asset_status_installed(*status);
}

bool bool_member(const json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

std::optional<double> number_member(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// A 32-bit reading written with its own shortest digits (6.1 as 6.1, not 6.099999904632568); a
// value that is not finite as null.
json finite_or_null(float v) {
  if (!std::isfinite(v)) return nullptr;
  char digits[32];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, v);
  double widened = v;
  if (ec == std::errc()) std::from_chars(digits, end, widened);
  return widened;
}

json or_null(const std::optional<json>& v) { return v ? *v : json(nullptr); }

// Whether a TCP connection to the loopback image server opens within 60 ms. The base must read
// "http://<loopback>:<port>"; any other form answers false.
bool image_server_answers(const std::string& base) {
  constexpr std::string_view scheme = "http://";
  if (!base.starts_with(scheme)) return false;
  std::string_view rest = std::string_view(base).substr(scheme.size());
  if (const size_t slash = rest.find('/'); slash != std::string_view::npos) rest = rest.substr(0, slash);
  const size_t colon = rest.rfind(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view host = rest.substr(0, colon), port_text = rest.substr(colon + 1);
  if (host != "127.0.0.1" && host != "localhost") return false;
  uint16_t port = 0;
  const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port == 0) return false;
  return lanes::LoopbackSocket::connect(port, std::chrono::milliseconds(60)).has_value();
}

json ultra_quality_pack(lanes::MediaModelFiles& files, const std::string& image_server_base) {
  const auto qwen = files.resolve_qwen_image_files_any();
  if (!qwen) return nullptr;
  std::optional<std::string> lightning = files.find_qwen_lightning8_lora();
  if (!lightning) lightning = files.find_qwen_lightning4_lora();
  const bool eight = lightning && lightning->find("8steps") != std::string::npos;
  return json{{"id", "qwen-image-2512-ultra-fp8"},
              {"title", "Qwen-Image 2512 Ultra FP8"},
              {"kind", "image"},
              {"engine", "comfyui_qwen_image"},
              {"model_family", "qwen_image_2512"},
              {"model_mode", "qwen_image"},
              {"execution_profile", "server"},
              {"host_gpu_required", true},
              {"target", "RTX 2000 Ada server lane with CPU offload: highest verified local still-image fidelity"},
              {"long_edge", 1024},
              {"steps", {{"draft", 4}, {"quality", eight ? 8 : 4}}},
              {"cfg", "1.0"},
              {"sampler", "euler"},
              {"scheduler", "simple"},
              {"quality_rank", 120},
              {"installed", true},
              {"install_state", "installed"},
              {"runtime_ready", image_server_answers(image_server_base)},
              {"runtime_host", image_server_base},
              {"selected_filename", qwen->diffusion_model},
              {"text_encoder", qwen->text_encoder},
              {"vae", qwen->vae},
              {"lightning_adapter", lightning ? json(*lightning) : json(nullptr)},
              {"downloadable", false},
              {"quality_note",
               "Full Qwen-Image 2512 FP8 with its Qwen-VL encoder and model-native Lightning profile. Verified at "
               "1024px on the RTX 2000 Ada; it is slower than Maximum Q8 and is intended for final assets and 3D "
               "reference work."}};
}

std::vector<json> entries_of(const json& catalog) {
  std::vector<json> out;
  if (catalog.is_array())
    for (const json& e : catalog) out.push_back(e);
  return out;
}

}  // namespace

DevicePackFlags device_pack_flags(const DevicePackState& d) {
  DevicePackFlags f;
  f.thermal_bad = d.thermal == "hot" || d.thermal == "critical" || d.thermal == "severe" || d.thermal == "throttling";
  f.low_battery = d.battery_pct < 20.0F && !d.plugged;
  f.image_blocked = d.ram_gb < 6.0F || f.low_battery || f.thermal_bad;
  f.video_power_ok = d.ram_gb >= 10.0F && !f.thermal_bad && (d.battery_pct >= 35.0F || d.plugged);
  return f;
}

json media_pack_policy(const DevicePackState& device, lanes::MediaModelFiles& files, const json& image_catalog,
                       const json& video_catalog, const std::string& image_server_base) {
  const DevicePackFlags flags = device_pack_flags(device);
  const float ram = device.ram_gb;

  // Image: the best fitting entry, the installed ones, the strongest installed (a later entry
  // wins a tie).
  std::optional<json> image_pick;
  if (auto best = pick_best_fitting_catalog_model(entries_of(image_catalog), ram))
    image_pick = files.media_model_asset_status(std::move(*best));
  const std::vector<json> installed_images = lanes::installed_catalog_statuses(files, image_catalog);
  std::optional<json> max_quality;
  std::optional<double> installed_max_ram;
  json installed_max_ram_value = nullptr;  // as the entry writes it
  for (const json& s : installed_images) {
    if (!max_quality || lanes::media_model_rank_key(s).first >= lanes::media_model_rank_key(*max_quality).first)
      max_quality = s;
    if (auto r = number_member(s, "min_ram_gb"); r && (!installed_max_ram || *r > *installed_max_ram)) {
      installed_max_ram = r;
      installed_max_ram_value = s["min_ram_gb"];
    }
  }
  const bool image_installed = says_installed(image_pick);

  // Video: the best fitting route that needs no reference image, and the fitting statuses.
  std::vector<json> unreferenced;
  for (const json& row : entries_of(video_catalog))
    if (!bool_member(row, "requires_reference")) unreferenced.push_back(row);
  std::optional<json> video_pick;
  if (auto best = pick_best_fitting_catalog_model(unreferenced, ram))
    video_pick = files.media_model_asset_status(std::move(*best));
  const std::vector<json> fitting_video = lanes::fitting_video_pack_statuses(files, video_catalog, ram);
  const bool video_installed = says_installed(video_pick);
  const bool video_true_model = video_pick && bool_member(*video_pick, "true_local_video_model");
  const char* mode = video_true_model && video_installed ? "native_video_model"
                     : !flags.image_blocked             ? "mini_sd_video"
                                                        : "none";
  const std::string mode_name = mode;
  json engines = json::array();
  if (mode_name == "native_video_model") engines = json::array({"native_neural", "mini_sd_video", "sd_keyframe_motion"});
  else if (mode_name == "mini_sd_video") engines = json::array({"mini_sd_video", "sd_keyframe_motion"});
  for (const json& s : fitting_video) {
    if (!lanes::asset_status_installed(s)) continue;
    const auto engine = s.find("engine");
    if (engine == s.end() || !engine->is_string()) continue;
    if (std::find(engines.begin(), engines.end(), *engine) == engines.end()) engines.push_back(*engine);
  }
  const bool offer_video_download = flags.video_power_ok && video_true_model && !video_installed;

  // Upgrade: a stronger fitting image pack than the strongest installed one.
  const std::optional<double> pick_ram = image_pick ? number_member(*image_pick, "min_ram_gb") : std::nullopt;
  const bool upgrade = image_pick && !image_installed && pick_ram && installed_max_ram && *pick_ram > *installed_max_ram;

  const char* missing_message =
      image_installed ? "A native local image model is already installed for this device tier."
      : flags.image_blocked
          ? "This device state is below the local image budget right now. Sivo will keep chat/voice local and offer "
            "image setup when RAM, battery, and thermals allow."
          : "I checked this device and there is no local image model installed yet. I can download the right native "
            "SD pack in the background.";
  const bool settled = flags.image_blocked || image_installed;

  return json{
      {"kind", "sivo_device_media_model_policy"},
      {"version", 1},
      {"local_only", true},
      {"cloud_allowed", false},
      {"single_generate_route", true},
      {"default_engine", "native_sd_server"},
      {"default_runtime", "stable-diffusion.cpp sd-server"},
      {"device",
       {{"ram_gb", finite_or_null(device.ram_gb)},
        {"battery_pct", finite_or_null(device.battery_pct)},
        {"plugged", device.plugged},
        {"thermal", device.thermal},
        {"platform", device.platform},
        {"intent", device.intent}}},
      {"image",
       {{"enabled", !flags.image_blocked},
        {"recommended_pack", or_null(image_pick)},
        {"available_packs", installed_images},
        {"max_quality_pack", or_null(max_quality)},
        {"ultra_quality_pack", ultra_quality_pack(files, image_server_base)},
        {"installed", image_installed},
        {"detail_decoder", pixel_detail_decoder_plan(device.ram_gb, device.platform)},
        {"missing_model_message", missing_message}}},
      {"video",
       {{"enabled", !flags.image_blocked},
        {"recommended_pack", or_null(video_pick)},
        {"available_packs", fitting_video},
        {"installed", video_installed},
        {"mode", mode_name},
        {"preferred_engine", mode_name == "native_video_model" ? "native_neural"
                             : mode_name == "mini_sd_video"    ? "mini_sd_video"
                                                               : "none"},
        {"available_engines", std::move(engines)},
        {"true_local_video_model", video_true_model && video_installed},
        {"offer_true_video_download", offer_video_download},
        {"six_gb_policy",
         "6GB phones use the installed image pack to synthesise several identity-locked SD img2img anchors, then "
         "interpolate them locally. This keeps one heavyweight model loaded. A separate photo-motion engine is "
         "available for speed, and Sivo does not pretend either is a dedicated temporal video model."}}},
      {"setup_prompt",
       {{"show", !settled},
        {"reason", settled ? "ready_or_not_supported" : "missing_image_model"},
        {"title", "Set up local media generation"},
        {"body", settled ? "Sivo has no required media setup prompt for this device state."
                         : "Sivo checked this device and picked the best native SD image pack plus the best video "
                           "capability it can support. Download the selected local setup now, or Sivo can ask again "
                           "when you request media."},
        {"primary_action", settled ? "none" : "download_image_pack"},
        {"include_video_download", offer_video_download},
        {"secondary_action", "later"}}},
      {"upgrade",
       {{"image_upgrade_available", upgrade},
        {"show_upgrade_prompt", upgrade && !flags.image_blocked && device.intent != "setup"},
        {"installed_image_min_ram_gb", installed_max_ram_value},
        {"recommended_pack", upgrade ? *image_pick : json(nullptr)},
        {"message", upgrade ? "This device can run a stronger local image model than the one installed. Sivo can "
                              "download the better pack and remove the old one after you confirm."
                            : ""}}},
      {"upgrade_policy",
       {{"watch_for_better_models", true},
        {"suggest_when", json::array({"new compatible pack is available", "device RAM/GPU improves",
                                      "paired account device has a stronger local pack"})},
        {"delete_old_after_confirm", true},
        {"never_auto_replace_without_user_confirm", true}}},
      {"notes",
       json::array(
           {"Stable Diffusion native generation is the default path, not a fallback.",
            "PiD-style detail decoding must stay attached to the same Generate button; it is not a second route.",
            "NVIDIA PiD can inform Sivo' own decoder and can be used as an optional installed server research "
            "enhancer, but Sivo needs its own shippable mobile decoder for phones.",
            "Model packs are downloaded after setup or on first need; they are not bundled into the blank app.",
            "Sivo keeps one Generate button and changes the pack/profile by device budget.",
            "6GB Android local image generation is the default target. Older 4GB devices keep chat/voice local and "
            "skip local images.",
            "A dedicated temporal video model needs higher RAM today; 6GB uses real mini-SD frame synthesis with "
            "the image model, while photo motion is separately labelled."})}};
}

}  // namespace sivo::media
