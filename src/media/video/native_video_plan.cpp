#include "media/video/native_video_plan.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <tuple>

#include "core/base64.h"
#include "core/json.h"
#include "core/text.h"
#include "media/image/native_txt2img.h"
#include "media/ops/media_files.h"
#include "media/video/video_request.h"

namespace sivo::media {
namespace {

using nlohmann::json;

bool holds(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

bool fast_tier(std::string_view t) { return t == "draft" || t == "flash" || t == "fast" || t == "preview"; }
bool top_tier(std::string_view t) { return t == "max" || t == "ultra" || t == "cinematic"; }

uint32_t rounded_u32(double v) { return static_cast<uint32_t>(std::clamp(std::round(v), 0.0, 4294967295.0)); }

std::optional<std::string> text_member(const json& r, const char* key) {
  auto it = r.find(key);
  if (it == r.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<bool> bool_member(const json& r, const char* key) {
  auto it = r.find(key);
  if (it == r.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

uint32_t snap_native_video_side(double side, bool ltx) {
  uint32_t v = rounded_u32(side);
  if (ltx) {
    v = std::max<uint32_t>(v, 192);
    v = (v + 16) / 32 * 32;
    return v < 193 ? 192 : v;
  }
  v = std::max<uint32_t>(v, 256);
  v = v / 16 * 16;
  return v < 257 ? 256 : v;
}

}  // namespace

bool ltx_distilled_lora_present(const ModelDirs& dirs) {
  // Every model folder is looked in: a partial copy in one does not hide a whole one in another.
  for (const std::filesystem::path& dir : dirs) {
    const std::filesystem::path file = dir / "ltx-2.3-22b-distilled-lora-384.safetensors";
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) continue;
    const auto size = std::filesystem::file_size(file, ec);
    if (!ec && size >= 7'605'000'000ULL) return true;
  }
  return false;
}

uint32_t native_video_frame_count(uint32_t frames, std::string_view tier) {
  const uint32_t cap = fast_tier(tier) ? 33 : top_tier(tier) ? 81 : 49;
  const uint32_t n = std::clamp<uint32_t>(frames, 17, cap);
  return (n - 1) / 4 * 4 + 1;
}

std::optional<std::pair<uint32_t, uint32_t>> standin_delivery_plan(const json& request, std::string_view tier,
                                                                   uint32_t width, uint32_t height) {
  std::optional<bool> polish = bool_member(request, "delivery_polish");
  if (!request.contains("delivery_polish")) polish = bool_member(request, "master_delivery");
  bool on = polish ? *polish : top_tier(tier);
  auto mode = text_member(request, "delivery_resolution");
  if (!request.contains("delivery_resolution")) mode = text_member(request, "delivery_mode");
  if (mode && text::ascii_lower(text::trim(*mode)) == "native") on = false;
  if (!on) return std::nullopt;
  // A side of 0 counts as 1, so a size not yet known is square; near-square sizes are square.
  const double aspect = static_cast<double>(std::max<uint32_t>(width, 1)) / std::max<uint32_t>(height, 1);
  if (aspect >= 0.92 && aspect <= 1.08) return std::pair<uint32_t, uint32_t>{1080, 1080};
  if (aspect > 1)
    return aspect >= 1.6 ? std::pair<uint32_t, uint32_t>{1920, 1080}
                         : std::pair<uint32_t, uint32_t>{1440, 1080};
  return aspect <= 0.625 ? std::pair<uint32_t, uint32_t>{1080, 1920}
                         : std::pair<uint32_t, uint32_t>{1080, 1440};
}

NativeVideoPlan native_video_plan(const json& request, std::string_view model_file, const ModelDirs& dirs) {
  NativeVideoPlan p;
  const json r = request.is_object() ? request : json::object();
  p.quality_tier = media_quality_tier(r);
  const std::string m = text::ascii_lower(model_file);
  p.dual_expert =
      holds(m, "wan2.2") && holds(m, "i2v") && holds(m, "14b") &&
      (holds(m, "low_noise") || holds(m, "low-noise") || holds(m, "lownoise") || holds(m, "-low_"));
  p.ti2v_5b = holds(m, "wan2.2") && holds(m, "ti2v") && holds(m, "5b") && !holds(m, "fastwan") &&
              !holds(m, "lightx") && !holds(m, "lcm") && !holds(m, "turbo") && !holds(m, "distill");
  p.ltx23 = holds(m, "ltx-2.3") || holds(m, "ltx2.3");
  p.model_profile = p.dual_expert ? "wan22_i2v_14b_dual" : p.ti2v_5b ? "base_wan_ti2v" : "native_video";
  const bool wan = p.dual_expert || p.ti2v_5b;

  std::optional<std::string> profile;
  if (r.contains("gpu_profile"))
    profile = text_member(r, "gpu_profile");
  else
    profile = text_member(r, "execution_profile");
  const std::string profile_lower = profile ? text::ascii_lower(text::trim(*profile)) : "";

  std::optional<bool> upscale = r.contains("native_latent_upscale") ? bool_member(r, "native_latent_upscale")
                                                                    : bool_member(r, "latent_upscale");
  p.latent_upscale_requested = upscale ? *upscale : p.quality_tier == "cinematic";
  p.latent_upscale_enabled = p.latent_upscale_requested && p.ltx23 &&
                             find_media_model_by_name(dirs, "ltx-2.3-spatial-upscaler-x2-1.1.safetensors") &&
                             !holds(profile_lower, "16gb") && !holds(profile_lower, "ada_16");

  const auto w_req = request_number(r, {"width"});
  const auto h_req = request_number(r, {"height"});
  p.requested_width = w_req ? rounded_u32(*w_req) : 832;
  p.requested_height = h_req ? rounded_u32(*h_req) : 480;
  const uint32_t w = std::clamp<uint32_t>(p.requested_width, 192, 2048);
  const uint32_t h = std::clamp<uint32_t>(p.requested_height, 192, 2048);
  if (wan) {
    const bool hd = top_tier(p.quality_tier) &&
                    (bool_member(r, "native_720p").value_or(false) || profile_lower == "server_24gb_720p" ||
                     profile_lower == "gpu_24gb_720p" || profile_lower == "multi_gpu_720p");
    const uint32_t longer = hd ? 1280 : 832, shorter = hd ? 704 : 480;
    p.width = h > w ? shorter : longer;
    p.height = h > w ? longer : shorter;
  } else {
    // The sides scale from the size as it was read, each rounded and clamped first, so the plan's
    // requested and effective sizes come from the same numbers.
    const double base = fast_tier(p.quality_tier) ? 640 : 832;
    const double ratio = std::min(base / std::max<uint32_t>(w, h), 1.0);
    p.width = snap_native_video_side(w * ratio, p.ltx23);
    p.height = snap_native_video_side(h * ratio, p.ltx23);
  }

  p.fps = std::clamp<uint32_t>(rounded_u32(request_number(r, {"fps", "frame_rate"}).value_or(16)), 8, 24);
  p.seconds = std::clamp(
      request_number(r, {"seconds", "duration_seconds", "target_duration_seconds", "clip_sec"}).value_or(2.0),
      1.0, 8.0);
  const auto given_frames = request_number(r, {"frames", "video_frames"});
  const uint32_t frames =
      given_frames ? std::max<uint32_t>(1, rounded_u32(*given_frames)) : rounded_u32(p.fps * p.seconds) + 1;
  p.frames = native_video_frame_count(frames, p.quality_tier);
  if (p.ltx23) p.frames = (p.frames - 1) / 8 * 8 + 1;

  p.distilled_lora = p.ltx23 && ltx_distilled_lora_present(dirs);
  p.requested_steps = request_number(r, {"steps", "sample_steps"});
  uint32_t def = 20, low = 4;
  if (p.ti2v_5b) {
    low = 20;
    def = top_tier(p.quality_tier)       ? 36
          : p.quality_tier == "quality"  ? 28
          : p.quality_tier == "balanced" ? 24
                                         : 20;
  } else {
    def = fast_tier(p.quality_tier) ? 12 : top_tier(p.quality_tier) ? 28 : 20;
  }
  if (!p.requested_steps) {
    if (p.distilled_lora) def = 8;
    if (p.dual_expert) def = 18;
  }
  p.steps = std::clamp<uint32_t>(p.requested_steps ? rounded_u32(*p.requested_steps) : def, low, 40);
  if (p.dual_expert) {
    p.high_noise_steps =
        std::clamp<uint32_t>(rounded_u32(p.steps * 4.0 / 9.0), 1, std::max<uint32_t>(p.steps - 1, 1));
    p.low_noise_steps = std::max<uint32_t>(1, p.steps - p.high_noise_steps);
  } else {
    p.high_noise_steps = 0;
    p.low_noise_steps = p.steps;
  }

  p.requested_cfg = request_number(r, {"cfg", "cfg_scale", "guidance_scale"});
  if (p.requested_cfg)
    p.cfg = p.ti2v_5b ? std::clamp(*p.requested_cfg, 5.0, 8.0) : std::clamp(*p.requested_cfg, 1.0, 12.0);
  else
    p.cfg = p.dual_expert ? 3.5 : p.distilled_lora ? 1.0 : p.ti2v_5b ? 6.0 : 5.0;

  p.strength =
      std::clamp(request_number(r, {"strength", "reference_strength", "denoise"}).value_or(0.75), 0.05, 1.0);
  if (auto seed = request_number(r, {"seed"})) {
    const double s = std::round(*seed);
    p.seed = std::isnan(s)                 ? 0
             : s >= 9.2233720368547758e18  ? std::numeric_limits<int64_t>::max()
             : s <= -9.2233720368547758e18 ? std::numeric_limits<int64_t>::min()
                                           : static_cast<int64_t>(s);
  }
  const auto shift = request_number(r, {"flow_shift", "shift"});
  p.flow_shift = shift.value_or(3.0);
  p.flow_shift_used = p.ti2v_5b || p.dual_expert || shift.has_value();

  const std::string scheduler =
      text::ascii_lower(text::trim(text_member(r, "scheduler").value_or("discrete")));
  for (const char* known :
       {"karras", "exponential", "ays", "gits", "sgm_uniform", "simple", "smoothstep", "lcm", "ltx2"})
    if (scheduler == known) p.scheduler = scheduler;
  const std::string sampler = text::ascii_lower(
      text::trim((r.contains("sampler") ? text_member(r, "sampler") : text_member(r, "sample_method"))
                     .value_or("euler")));
  p.sampler = holds(sampler, "dpm") && holds(sampler, "2m")          ? "dpm++2m"
              : holds(sampler, "dpm") && holds(sampler, "2s")        ? "dpm++2s_a"
              : sampler == "heun"                                    ? "heun"
              : sampler == "euler_a" || sampler == "euler ancestral" ? "euler_a"
                                                                     : "euler";
  p.delivery = standin_delivery_plan(r, p.quality_tier, p.requested_width, p.requested_height);
  return p;
}

json native_video_request_body(const NativeVideoPlan& p, const std::string& prompt,
                               const std::optional<std::string>& init_image,
                               const std::optional<std::string>& end_image,
                               const std::string& negative_prompt) {
  auto sampling = [&](uint32_t steps) {
    json s{{"scheduler", p.scheduler},
           {"sample_method", p.sampler},
           {"sample_steps", steps},
           {"shifted_timestep", 0},
           {"custom_sigmas", json::array()},
           {"guidance",
            {{"txt_cfg", p.cfg},
             {"slg", {{"layers", {7, 8, 9}}, {"layer_start", 0.01}, {"layer_end", 0.2}, {"scale", 0.0}}}}}};
    if (p.flow_shift_used) s["flow_shift"] = p.flow_shift;
    return s;
  };
  json lora = json::array();
  if (p.distilled_lora)
    lora.push_back({{"path", "ltx-2.3-22b-distilled-lora-384.safetensors"},
                    {"multiplier", 1.0},
                    {"is_high_noise", false}});
  json body{{"prompt", prompt},
            {"negative_prompt", negative_prompt},
            {"clip_skip", -1},
            {"width", p.width},
            {"height", p.height},
            {"strength", p.strength},
            {"seed", p.seed},
            {"video_frames", p.frames},
            {"fps", p.fps},
            {"moe_boundary", 0.875},
            {"vace_strength", 1.0},
            {"init_image", init_image ? json(*init_image) : json(nullptr)},
            {"end_image", end_image ? json(*end_image) : json(nullptr)},
            {"control_frames", json::array()},
            {"sample_params", sampling(p.low_noise_steps)},
            {"lora", std::move(lora)},
            {"cache_mode", "disabled"},
            {"cache_option", ""},
            {"scm_mask", ""},
            {"scm_policy_dynamic", true},
            {"hires",
             {{"enabled", p.latent_upscale_enabled},
              {"upscaler", p.latent_upscale_enabled ? "ltx-2.3-spatial-upscaler-x2-1.1" : "Latent"},
              {"scale", p.latent_upscale_enabled ? 2.0 : 1.0},
              {"target_width", 0},
              {"target_height", 0},
              {"steps", p.latent_upscale_enabled ? 4 : 0},
              {"denoising_strength", 0.7},
              {"custom_sigmas", json::array()},
              {"upscale_tile_size", 128}}},
            {"output_format", "avi"},
            {"output_compression", 95}};
  if (p.dual_expert) body["high_noise_sample_params"] = sampling(p.high_noise_steps);
  return body;
}

Result<NativeVideoSource> native_video_source(const json& answer) {
  const auto result = answer.find("result");
  if (result == answer.end() || !result->is_object()) return fail("Native video job completed without a result");
  const auto b64 = result->find("b64_json");
  if (b64 == result->end() || !b64->is_string())
    return fail("Native video job completed without encoded video data");
  std::string_view encoded = b64->get_ref<const std::string&>();
  if (const size_t comma = encoded.find(','); comma != std::string_view::npos) encoded.remove_prefix(comma + 1);
  auto bytes = base64_decode(encoded);
  if (!bytes) return fail("Native video job returned invalid base64 data: " + bytes.error().message);
  if (bytes->size() <= 11)
    return fail(fmt::format("Native video job returned only {} bytes, not a video", bytes->size()));
  const std::string container = result->contains("output_format") && (*result)["output_format"].is_string()
                                    ? (*result)["output_format"].get<std::string>()
                                    : std::string("avi");
  return NativeVideoSource{std::move(*bytes), container};
}

std::optional<std::string> write_native_avi(const std::filesystem::path& avi, std::string_view bytes) {
  errno = 0;
  std::ofstream out(avi, std::ios::binary | std::ios::trunc);
  if (out) out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (out && out.flush()) return std::nullopt;
  const int error = errno;
  return "Could not write native AVI output: " +
         (error != 0 ? std::generic_category().message(error) : std::string("the file did not write to its end"));
}

std::optional<std::string> runtime_reported_model(const std::string& body) {
  auto parsed = parse_json(body);
  if (!parsed) return std::nullopt;
  std::string name = loaded_model_name(*parsed);
  if (name.empty()) return std::nullopt;
  return name;
}

json native_video_result(const NativeVideoPlan& p, const std::filesystem::path& mp4,
                         const MediaGeometry& probe, const std::string& model_file,
                         const std::optional<std::string>& reported, const std::string& source_container,
                         bool first_frame, bool last_frame) {
  const uint32_t width = probe.width ? probe.width : p.width;
  const uint32_t height = probe.height ? probe.height : p.height;
  const double fps = probe.fps > 0 && std::isfinite(probe.fps) ? probe.fps : p.fps;
  const double duration = probe.duration_seconds > 0 && std::isfinite(probe.duration_seconds)
                              ? probe.duration_seconds
                              : p.frames / std::max(fps, 1.0);
  const auto frames = std::max<long>(1, std::lround(fps * duration));
  const std::string trimmed_model(text::trim(model_file));
  const json model = !trimmed_model.empty() ? json(trimmed_model)
                     : reported             ? json(*reported)
                                            : json(nullptr);
  const std::string name = mp4.filename().string();
  json config{
      {"mode", "native_neural"},
      {"native_model", model},
      {"native_model_runtime_reported", reported ? json(*reported) : json(nullptr)},
      {"model_profile", p.model_profile},
      {"quality_tier", p.quality_tier},
      {"requested_width", p.requested_width},
      {"requested_height", p.requested_height},
      {"width", width},
      {"height", height},
      {"frames", frames},
      {"fps", fps},
      {"duration_seconds", duration},
      {"requested_duration_seconds", p.seconds},
      {"native_neural_video", true},
      {"requested_steps", p.requested_steps ? json(*p.requested_steps) : json(nullptr)},
      {"steps", p.steps},
      {"high_noise_steps", p.high_noise_steps},
      {"low_noise_steps", p.low_noise_steps},
      {"dual_expert_native", p.dual_expert},
      {"requested_cfg", p.requested_cfg ? json(*p.requested_cfg) : json(nullptr)},
      {"cfg", p.cfg},
      {"flow_shift", p.flow_shift_used ? json(p.flow_shift) : json(nullptr)},
      {"seed", p.seed},
      {"sampler", p.sampler},
      {"scheduler", p.scheduler},
      {"native_audio_present", probe.has_audio},
      {"start_end_frame_conditioning", first_frame && last_frame},
      {"native_width", p.width},
      {"native_height", p.height},
      {"latent_upscale_requested", p.latent_upscale_requested},
      {"latent_upscale_enabled", p.latent_upscale_enabled},
      {"latent_upscale_engine", p.latent_upscale_enabled ? "ltx-2.3-spatial-upscaler-x2-1.1" : "none"},
      {"latent_upscale_factor", p.latent_upscale_enabled ? 2 : 1},
      {"delivery_polished", p.delivery.has_value()},
      {"delivery_width", width},
      {"delivery_height", height},
      {"delivery_upscale_engine", p.delivery ? "ffmpeg_lanczos_unsharp" : "none"},
      {"delivery_is_ai_native_resolution", false},
      {"source_container", source_container},
      {"output_container", "mp4"}};
  return json{{"ok", true},
              {"status", "done"},
              {"engine", "native_sd_video"},
              {"path", mp4.string()},
              {"filename", name},
              {"url", std::string(kMediaOutputsUrlPrefix) + name},
              {"model", model},
              {"width", width},
              {"height", height},
              {"frames", frames},
              {"fps", fps},
              {"duration_seconds", duration},
              {"config", std::move(config)}};
}

}  // namespace sivo::media

namespace sivo::media {

std::optional<NativeVideoModelRank> classify_native_video_model_file(std::string_view name) {
  const std::string m = text::ascii_lower(name);
  if (holds(m, "vae") || holds(m, "umt5") || holds(m, "text_encoder")) return std::nullopt;
  uint32_t family = 0;
  if (holds(m, "wan2.2") && holds(m, "ti2v"))
    family = 0;
  else if (holds(m, "wan2.2"))
    family = 1;
  else if (holds(m, "wan"))
    family = 2;
  else if (holds(m, "ltx-2.3") || holds(m, "ltx2.3"))
    family = 10;
  else if (holds(m, "ltx"))
    family = 11;
  else
    return std::nullopt;
  return NativeVideoModelRank{family, quant_quality_rank(m), m};
}

std::optional<std::string> find_native_video_model_file(const ModelDirs& dirs) {
  std::optional<NativeVideoModelRank> best;
  std::optional<std::string> best_name;
  std::vector<std::string> seen;
  for (const auto& dir : dirs) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code entry;
      if (!it->is_regular_file(entry)) continue;
      const std::string name = it->path().filename().string();
      const std::string ext = text::ascii_lower(it->path().extension().string());
      if (ext != ".gguf" && ext != ".safetensors" && ext != ".ckpt") continue;
      const std::string lower = text::ascii_lower(name);
      if (std::find(seen.begin(), seen.end(), lower) != seen.end()) continue;
      seen.push_back(lower);
      auto rank = classify_native_video_model_file(name);
      if (!rank) continue;
      auto key = [](const NativeVideoModelRank& r) { return std::tie(r.family, r.quant, r.lower_name); };
      if (!best || key(*rank) < key(*best)) {
        best = rank;
        best_name = name;
      }
    }
  }
  return best_name;
}

std::string runtime_log_excerpt(const std::filesystem::path& log_file) {
  std::ifstream in(log_file);
  if (!in) return "Runtime log: " + log_file.string();
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    for (char& c : line)
      if (c == '\r') c = '\n';
    for (std::string_view rest = line; !rest.empty();) {
      const size_t end = rest.find('\n');
      const std::string_view piece = text::trim(rest.substr(0, end));
      if (!piece.empty()) lines.emplace_back(text::utf8_prefix_chars(piece, 240));
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }
  auto pick = [&](auto keep) {
    std::vector<std::string> kept;
    for (auto it = lines.rbegin(); it != lines.rend() && kept.size() < 8; ++it)
      if (keep(*it)) kept.insert(kept.begin(), *it);
    return kept;
  };
  auto kept = pick([](const std::string& l) {
    const std::string lower = text::ascii_lower(l);
    for (const char* word : {"[error]", "[warn]", "cudamalloc", "assert", "invalid generation", "failed"})
      if (lower.find(word) != std::string::npos) return true;
    return false;
  });
  if (kept.empty())
    kept = pick([](const std::string& l) {
      return l.find("###") == std::string::npos && l.find("MB/s") == std::string::npos;
    });
  std::string out = "Runtime log: " + log_file.string();
  for (size_t i = 0; i < kept.size(); ++i) out += (i == 0 ? "\n" : "\n") + kept[i];
  return out;
}

}  // namespace sivo::media
