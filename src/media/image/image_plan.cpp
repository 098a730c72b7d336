#include "media/image/image_plan.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>
#include <tuple>

#include "core/text.h"
#include "media/image/image_server_files.h"
#include "media/image/negative_prompt.h"
#include "media/image/prompt_tests.h"
#include "media/image/reference_sheet.h"

namespace sivo::media {
namespace {

using nlohmann::json;

std::optional<double> number_at(const json& body, std::initializer_list<const char*> keys) {
  for (const char* key : keys)
    if (auto it = body.find(key); it != body.end() && it->is_number()) return it->get<double>();
  return std::nullopt;
}
std::optional<std::string> text_at(const json& body, std::initializer_list<const char*> keys) {
  for (const char* key : keys)
    if (auto it = body.find(key); it != body.end() && it->is_string())
      return std::string(text::trim(it->get<std::string>()));
  return std::nullopt;
}
uint32_t dimension(double v) { return static_cast<uint32_t>(std::clamp(std::round(v), 64.0, 4096.0)); }

}  // namespace

ImagePlan resolve_image_plan(const json& body, std::string_view prefix) {
  ImagePlan plan;
  plan.output_prefix = std::string(prefix);
  plan.native.width = plan.native.height = 1024;
  plan.native.sampler = "euler";
  plan.native.scheduler = "discrete";
  if (!body.is_object()) return plan;
  if (auto w = number_at(body, {"width"})) plan.native.width = dimension(*w);
  if (auto h = number_at(body, {"height"})) plan.native.height = dimension(*h);
  if (auto s = number_at(body, {"steps"}))
    plan.native.steps = static_cast<uint32_t>(std::clamp(*s, 0.0, 150.0));
  if (auto c = number_at(body, {"cfg", "cfg_scale", "guidance"})) plan.native.cfg = std::clamp(*c, 0.0, 30.0);
  if (auto s = number_at(body, {"seed"}); s && *s >= 0) plan.native.seed = static_cast<int64_t>(*s);
  if (auto t = text_at(body, {"sampler", "sampler_name"})) plan.native.sampler = *t;
  if (auto t = text_at(body, {"scheduler"})) plan.native.scheduler = *t;
  if (auto t = text_at(body, {"quality_tier", "quality"}); t && !t->empty())
    plan.native.quality_tier = text::ascii_lower(*t);
  if (auto t = text_at(body, {"device_profile"}); t && !t->empty())
    plan.native.device_profile = text::ascii_lower(*t);
  if (auto t = text_at(body, {"negative_prompt"})) plan.negative_prompt = *t;
  if (auto t = text_at(body, {"model_mode"}); t && !t->empty()) plan.model_mode = *t;
  if (auto d = number_at(body, {"denoise", "strength", "denoise_strength", "reference_strength"}))
    plan.denoise_strength = std::clamp(*d, 0.05, 1.0);
  plan.upscale_enabled = body.value("upscale", false) == true;
  plan.hires_enabled = body.value("hires", false) == true;
  const std::string family =
      text::ascii_lower(text_at(body, {"model_family", "image_family", "workflow"}).value_or(""));
  plan.flux = family == "flux";
  plan.qwen_image = family == "qwen_image" || family == "qwen-image";
  plan.qwen_image_edit = family == "qwen_image_edit" || family == "qwen-image-edit";
  return plan;
}

ImagePlan chat_tool_image_plan() {
  ImagePlan plan;
  plan.output_prefix = "chat";
  plan.native.quality_tier = "balanced";
  plan.native.device_profile = "desktop";
  plan.native.sampler = "dpmpp_2m";
  plan.native.scheduler = "karras";
  plan.native.cfg = 5.0;
  plan.native.width = plan.native.height = 768;
  plan.native.steps = 24;
  return plan;
}

std::optional<std::string> first_request_reference_image(const json& body) {
  if (!body.is_object()) return std::nullopt;
  for (const char* key :
       {"reference_images", "reference_image_paths", "image_paths", "source_images", "init_images"}) {
    const auto it = body.find(key);
    if (it == body.end()) continue;
    if (it->is_string() && !text::trim(it->get<std::string>()).empty()) return it->get<std::string>();
    if (it->is_array())
      for (const json& item : *it)
        if (item.is_string() && !text::trim(item.get<std::string>()).empty()) return item.get<std::string>();
  }
  return std::nullopt;
}

bool native_only_requested(const json& body) {
  if (!body.is_object()) return true;
  const auto it = body.find("native_only");
  return !(it != body.end() && it->is_boolean() && !it->get<bool>());
}

}  // namespace sivo::media

// ---- The merged image plan ----

namespace sivo::media {
namespace {

using nlohmann::json;

bool is_uint(const json& v) { return v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0); }

// The value of the first key of a chain that is present (a present key of the wrong type ends the
// chain all the same); nullptr when none is.
const json* first_present(const json& body, std::initializer_list<const char*> keys) {
  for (const char* key : keys)
    if (auto it = body.find(key); it != body.end()) return &*it;
  return nullptr;
}
std::optional<bool> bool_of(const json* v) {
  return v && v->is_boolean() ? std::optional<bool>(v->get<bool>()) : std::nullopt;
}
std::optional<double> number_of(const json* v) {
  return v && v->is_number() ? std::optional<double>(v->get<double>()) : std::nullopt;
}
std::optional<uint32_t> uint_of(const json* v) {
  if (!v || !is_uint(*v)) return std::nullopt;
  return static_cast<uint32_t>(std::min<uint64_t>(v->get<uint64_t>(), UINT32_MAX));
}
std::optional<std::string> trimmed_text_of(const json* v) {
  if (!v || !v->is_string()) return std::nullopt;
  const std::string_view t = text::trim(v->get_ref<const std::string&>());
  return t.empty() ? std::nullopt : std::optional<std::string>(t);
}
const json* request_key(const json& body, std::initializer_list<const char*> keys) { return first_present(body, keys); }
// A settings key: missing, an empty string or a wrong type counts as unset.
const json* setting(const json& settings, const char* key) {
  const auto it = settings.find(key);
  if (it == settings.end() || (it->is_string() && it->get_ref<const std::string&>().empty())) return nullptr;
  return &*it;
}

bool fast_tier(std::string_view tier) { return tier == "flash" || tier == "draft"; }

std::optional<uint32_t> device_long_edge_cap(std::string_view device, std::string_view tier) {
  if (device == "phone") return tier == "draft" ? 576u : tier == "max" ? 640u : 512u;
  if (device == "desktop") {
    if (tier == "flash") return 640u;
    if (tier == "draft") return 896u;
  }
  return std::nullopt;
}

std::optional<int64_t> seed_of(const json& body) {
  const auto it = body.find("seed");
  if (it == body.end()) return std::nullopt;
  std::optional<int64_t> seed;
  if (it->is_number_integer()) seed = it->get<int64_t>();
  if (it->is_number_unsigned())
    seed = static_cast<int64_t>(std::min<uint64_t>(it->get<uint64_t>(), static_cast<uint64_t>(INT64_MAX)));
  if (it->is_string()) {
    const std::string_view t = text::trim(it->get_ref<const std::string&>());
    int64_t v = 0;
    const char* end = t.data() + t.size();
    if (!t.empty()) {
      auto [ptr, ec] = std::from_chars(t.data(), end, v);
      if (ec == std::errc() && ptr == end) seed = v;
    }
  }
  if (seed && *seed < -1) return std::nullopt;
  return seed;
}

// The greatest matching profile by feature count, priority, template count and id; the later of
// equal ones.
const MediaWorkflowProfile* choose_workflow_profile(const MediaWorkflowRegistry& registry, std::string_view engine,
                                                    std::string_view mode, const std::set<std::string>& features) {
  const MediaWorkflowProfile* best = nullptr;
  auto key = [](const MediaWorkflowProfile& p) {
    return std::make_tuple(p.requires_features.size(), p.priority, p.templates.size(), std::string_view(p.id));
  };
  for (const MediaWorkflowProfile& p : registry.pipelines)
    if (media_workflow_profile_matches(p, "image", engine, mode, features) && (!best || key(p) >= key(*best)))
      best = &p;
  return best;
}

std::pair<uint32_t, uint32_t> snap_to_official(const MediaWorkflowProfile& profile, uint32_t w, uint32_t h) {
  const double rw = std::max(w, 1u), rh = std::max(h, 1u);
  const MediaWorkflowResolution* best = nullptr;
  double best_score = 0;
  for (const MediaWorkflowResolution& r : profile.official_resolutions) {
    const double ew = std::max(r.width, 1u), eh = std::max(r.height, 1u);
    const double score = std::abs(std::log((ew * eh) / (rw * rh))) + 1000.0 * std::abs(ew / eh - rw / rh);
    if (!best || score < best_score) best = &r, best_score = score;
  }
  const double ratio = double(std::max(best->width, 1u)) * std::max(best->height, 1u) / (rw * rh);
  if (ratio < 0.72 || ratio > 1.35) return {w, h};
  return {best->width, best->height};
}

}  // namespace

std::string normalize_image_device_class(std::string_view word) {
  const std::string w = text::ascii_lower(text::trim(word));
  for (std::string_view p : {"phone", "mobile", "android", "ios", "iphone", "ipad", "tablet"})
    if (w == p) return "phone";
  for (std::string_view p : {"server", "cloud", "gpu_server", "workstation", "max"})
    if (w == p) return "server";
  for (std::string_view p : {"desktop", "laptop", "pc", "local_gpu"})
    if (w == p) return "desktop";
  return "auto";
}

std::optional<std::pair<uint32_t, uint32_t>> parse_image_resolution(std::string_view text_in) {
  const std::string_view t = text::trim(text_in);
  const size_t x = t.find('x');
  if (x == std::string_view::npos) return std::nullopt;
  auto side = [](std::string_view s) -> std::optional<uint32_t> {
    s = text::trim(s);
    uint32_t v = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
    return v;
  };
  const auto w = side(t.substr(0, x)), h = side(t.substr(x + 1));
  if (!w || !h || *w < 256 || *h < 256) return std::nullopt;
  return std::pair{*w, *h};
}

std::string resolve_image_quality_tier(const json& request) {
  const json& body = request.is_object() ? request : json::object();
  if (const json* v = request_key(body, {"quality_tier", "tier"}); v && v->is_string()) {
    const std::string t = text::ascii_lower(text::trim(v->get_ref<const std::string&>()));
    if (t == "flash" || t == "preview") return "flash";
    if (t == "draft" || t == "fast") return "draft";
    if (t == "max" || t == "ultra") return "max";
    return "quality";
  }
  if (bool_of(request_key(body, {"draft"})) == true) return "draft";
  if (bool_of(request_key(body, {"speed_priority", "preview_mode"})) == true) return "flash";
  return "quality";
}

std::optional<uint32_t> tier_long_edge_cap(std::string_view tier, std::string_view lower) {
  if (!fast_tier(tier)) return std::nullopt;
  const bool flash = tier == "flash";
  if (is_design_layout_prompt(lower)) return flash ? 1280u : 1440u;
  if (wants_text_in_image(lower) || is_technical_layout_prompt(lower)) return flash ? 960u : 1280u;
  if (is_product_prompt(lower) || is_portrait_prompt(lower) || is_photoreal_prompt(lower))
    return flash ? 544u : 704u;
  if (is_action_prompt(lower)) return flash ? 544u : 768u;
  return flash ? 576u : 896u;
}

std::pair<uint32_t, uint32_t> fit_long_edge(uint32_t width, uint32_t height, uint32_t cap) {
  const uint32_t longer = std::max(width, height);
  if (width == 0 || height == 0 || cap >= longer) return {width, height};
  const double scale = double(cap) / longer;
  auto side = [scale](uint32_t v) {
    const auto scaled = static_cast<uint64_t>(std::llround(v * scale));
    const uint64_t snapped = std::max<uint64_t>((scaled + 16) / 32, 10) * 32;
    return static_cast<uint32_t>(std::clamp<uint64_t>(snapped, 320, 2048));
  };
  return {side(width), side(height)};
}

uint32_t round_scaled_dimension(double factor, uint32_t side) {
  const double v = std::max(0.0, std::round(factor * side));
  if (v <= 64) return 64;
  const auto n = static_cast<uint64_t>(v);
  return static_cast<uint32_t>(std::min<uint64_t>((n + 16) / 32 * 32, 2048));
}

double resolve_native_reference_strength(const json& request, double plan_strength) {
  const json& body = request.is_object() ? request : json::object();
  const double strength =
      number_of(first_present(body, {"denoise", "strength", "denoise_strength", "reference_strength"}))
          .value_or(plan_strength);
  return std::clamp(strength, 0.05, 1.0);
}

std::string normalize_sdxl_model_mode(std::string_view mode) {
  if (mode == "sdxl_anime") return "sdxl_anime";
  if (mode == "sdxl_epic" || mode == "sdxl_general") return "sdxl_general";
  return "stable_diffusion";
}

namespace {

// The device class the request names (by a profile key, then "phone" or "mobile"), else the
// stored one, else "auto".
std::string image_device_class(const json& body, const json& settings) {
  for (const char* key : {"device_profile", "target_device", "runtime_profile", "image_device_profile"})
    if (auto it = body.find(key); it != body.end() && it->is_string())
      return normalize_image_device_class(it->get_ref<const std::string&>());
  if (bool_of(request_key(body, {"phone"})) == true || bool_of(request_key(body, {"mobile"})) == true)
    return "phone";
  if (const json* s = setting(settings, "comfyui_image_device_profile"); s && s->is_string())
    return normalize_image_device_class(s->get_ref<const std::string&>());
  return "auto";
}

struct ImageCanvas {
  uint32_t width = 1280;
  uint32_t height = 1280;
  bool sized = false;  // the request asked for a side
};

// The size: the stored resolution (custom unless one of the usual squares), the prompt's own shape
// when no size was asked, then the asked sides.
ImageCanvas image_canvas(const json& body, const json& settings, const std::string& lower) {
  uint32_t width = 1280, height = 1280;
  bool custom = false;
  if (const json* s = setting(settings, "comfyui_image_resolution"); s && s->is_string())
    if (auto r = parse_image_resolution(s->get_ref<const std::string&>())) {
      std::tie(width, height) = *r;
      custom = !(width == height && (width == 1024 || width == 1216 || width == 1280 || width == 1328));
    }
  const std::optional<uint32_t> asked_w = uint_of(request_key(body, {"width"}));
  const std::optional<uint32_t> asked_h = uint_of(request_key(body, {"height"}));
  const bool sized = asked_w || asked_h;
  auto any = [&lower](std::initializer_list<std::string_view> t) { return prompt_contains_any_term(lower, t); };
  if (!sized) {
    std::optional<std::pair<uint32_t, uint32_t>> shape;
    const std::pair<uint32_t, uint32_t> wide{1536, 896};
    if (is_device_kit_prompt(lower)) shape = {1024, 768};
    else if (any({"poster", "flyer", "book cover", "magazine cover", "phone wallpaper"})) shape = {960, 1344};
    else if (any({"landing page", "web page", "website", "homepage", "dashboard", "ui mockup", "app ui", "interface",
                  "presentation slide", "hero section"}) ||
             is_technical_layout_prompt(lower) || wants_text_in_image(lower))
      shape = wide;
    else if (is_portrait_prompt(lower)) shape = {960, 1280};
    else if (any({"person", "people", "human", "man", "woman"}) &&
             any({"park", "garden", "field", "grass", "forest", "outside", "outdoor", "street", "city", "beach",
                  "mountain", "trail"}))
      shape = {1152, 896};
    else if (is_product_prompt(lower) || is_cinematic_prompt(lower) ||
             any({"dragon", "castle", "mountain", "cliff", "valley", "cityscape", "landscape", "establishing shot"}))
      shape = wide;
    const bool applies = !custom || is_device_kit_prompt(lower) ||
                         (is_pitch_visual_prompt(lower) && is_product_prompt(lower));
    if (shape && applies) std::tie(width, height) = *shape;
  }
  if (asked_w) width = *asked_w;
  if (asked_h) height = *asked_h;
  return {width, height, sized};
}

// What the steps and guidance of a plan depend on once its engine and workflow profile are known.
struct SamplingFacts {
  const ImagePlan& plan;
  const MediaWorkflowProfile* profile = nullptr;
  bool lightning = false;   // the profile needs a lightning (few-step) weight
  bool distilled = false;   // the profile needs the distilled model
  bool eight_step = false;  // the lightning weight is the eight-step one
  const std::string& tier;
  bool phone = false;
  bool anime = false;
  const std::string& lower;
  bool steps_given = false;
  bool cfg_given = false;
};

// Steps, guidance and sampling per engine, then the tier's own numbers where the request gave none.
void tune_sampling(const SamplingFacts& f, uint32_t& steps, double& cfg, NativePlanView& n) {
  const ImagePlan& plan = f.plan;
  const MediaWorkflowProfile* profile = f.profile;
  const bool lp = f.lightning, dp = f.distilled, l8 = f.eight_step;
  const bool steps_given = f.steps_given, cfg_given = f.cfg_given, phone = f.phone, anime = f.anime;
  const std::string& tier = f.tier;
  const std::string& lower = f.lower;
  const bool qwen = plan.qwen_image || plan.qwen_image_edit;
  // (Read without optionals: g++ 12 takes a value_or of a copied optional for an unset read.)
  const bool has_profile_steps = profile && profile->default_steps.has_value();
  const uint32_t profile_steps = has_profile_steps ? *profile->default_steps : 0;
  const bool has_profile_cfg = profile && profile->default_cfg.has_value();
  const double profile_cfg = has_profile_cfg ? *profile->default_cfg : 0.0;
  auto clamp_u = [](uint32_t v, uint32_t lo, uint32_t hi) { return std::clamp(v, lo, hi); };
  if (plan.qwen_image) {
    if (!steps_given) steps = has_profile_steps ? profile_steps : l8 ? 8 : lp ? 4 : dp ? 12 : 50;
    else steps = l8 ? clamp_u(steps, 8, 12) : lp ? clamp_u(steps, 4, 12) : dp ? clamp_u(steps, 8, 24) : clamp_u(steps, 16, 60);
    if (!cfg_given) cfg = has_profile_cfg ? profile_cfg : lp || dp ? 1.0 : 4.0;
    else cfg = lp || dp ? std::clamp(cfg, 1.0, 2.0) : std::clamp(cfg, 1.0, 6.0);
  } else if (plan.qwen_image_edit) {
    if (!steps_given) steps = has_profile_steps ? profile_steps : l8 ? 8 : lp ? 4 : 20;
    else steps = l8 ? clamp_u(steps, 8, 12) : lp ? clamp_u(steps, 4, 12) : clamp_u(steps, 4, 60);
    if (!cfg_given) cfg = has_profile_cfg ? profile_cfg : lp ? 1.0 : 4.0;
    else cfg = lp ? std::clamp(cfg, 1.0, 2.0) : std::clamp(cfg, 1.0, 6.0);
  } else if (plan.flux) {
    steps = std::max(steps, 28u);
    cfg = std::clamp(cfg, 2.5, 5.5);
  } else if (wants_text_in_image(lower) || is_product_prompt(lower) || is_technical_layout_prompt(lower)) {
    if (!steps_given) steps = std::max(steps, 42u);
    if (!cfg_given) cfg = std::max(cfg, 6.8);
  }
  if (qwen) {
    const auto profile_sampler = profile ? profile->default_sampler : std::nullopt;
    const auto profile_scheduler = profile ? profile->default_scheduler : std::nullopt;
    n.sampler = profile_sampler.value_or(dp && plan.qwen_image ? "res_multistep" : "euler");
    n.scheduler = profile_scheduler.value_or("simple");
  }

  // The tier's own numbers where the request gave none.
  if (qwen) {
    if (tier == "flash") {
      if (!steps_given) steps = lp ? 4 : 8;
      if (!cfg_given) cfg = 1.0;
    } else if (tier == "draft") {
      if (!steps_given) steps = lp ? 4 : dp ? 10 : 12;
      if (!cfg_given) cfg = lp || dp ? 1.0 : 2.5;
    } else if (tier == "max") {
      if (!steps_given) steps = lp ? 8 : dp ? 18 : 28;
      if (!cfg_given) cfg = lp || dp ? 1.5 : 4.0;
    }
  } else if (tier == "flash") {
    if (!steps_given) steps = phone ? 4 : anime ? 12 : 16;
    if (!cfg_given) cfg = phone ? 4.6 : anime ? 5.2 : 5.8;
  } else if (tier == "draft") {
    if (!steps_given) steps = phone ? 6 : anime ? 18 : 24;
    if (!cfg_given) cfg = phone ? 5.0 : anime ? 5.8 : 6.2;
  }
}

// What the extra passes of a plan (hires, refiner, upscale, reference strength, cache) depend on.
struct PassFacts {
  const json& body;
  const json& settings;
  const std::filesystem::path& install;
  const std::string& tier;
  const std::string& lower;
  const std::string& mode;
  bool qwen = false;
  bool phone = false;
  bool anime = false;
  bool lightning = false;
  bool magcache_available = false;
  bool legacy_gpu = false;
  uint32_t steps = 0;
  uint32_t width = 0;
  uint32_t height = 0;
};

// The passes: each as the request asks, else as stored, else as the tier, the engine and the
// prompt call for; none on a phone.
void plan_passes(const PassFacts& f, ImagePlan& plan) {
  const json& body = f.body;
  const json& settings = f.settings;
  const std::filesystem::path& install = f.install;
  const std::string& tier = f.tier;
  const std::string& lower = f.lower;
  const std::string& mode = f.mode;
  const bool qwen = f.qwen, phone = f.phone, anime = f.anime, lp = f.lightning;
  const bool magcache_available = f.magcache_available;
  const uint32_t steps = f.steps, width = f.width, height = f.height;
  const bool slow_tier = !fast_tier(tier);
  if (auto asked = bool_of(request_key(body, {"hires"}))
                       ? bool_of(request_key(body, {"hires"}))
                       : bool_of(setting(settings, "comfyui_hires_enabled")))
    plan.hires_enabled = *asked && slow_tier && !phone;
  else
    plan.hires_enabled = !qwen && !plan.flux && slow_tier && !phone &&
                         (is_product_prompt(lower) || wants_text_in_image(lower) || width >= 1280 || height >= 1280);
  if (auto asked = bool_of(request_key(body, {"refiner"})) ? bool_of(request_key(body, {"refiner"}))
                                                            : bool_of(setting(settings, "comfyui_sdxl_refiner")))
    plan.sdxl_refiner_enabled = *asked && slow_tier && !phone;
  else
    plan.sdxl_refiner_enabled =
        mode != "flux" && mode != "qwen_image" && !anime &&
        image_server_model_installed(install, "checkpoints", "sd_xl_refiner_1.0.safetensors") && steps >= 34 &&
        slow_tier && !phone &&
        (width >= 1024 || height >= 1024 || is_product_prompt(lower) || is_photoreal_prompt(lower));

  const bool crisp = wants_text_in_image(lower) || is_technical_layout_prompt(lower) || is_product_prompt(lower);
  const std::string preferred =
      crisp || mode == "flux" || mode == "qwen_image" ? "4x-UltraSharp.pth" : "RealESRGAN_x4plus.pth";
  plan.upscale_model = resolve_upscale_model(install, preferred).value_or("");
  const bool photo_like = (is_portrait_prompt(lower) || is_photoreal_prompt(lower)) && !f.legacy_gpu;
  const bool wanted = qwen ? (tier == "max" || (slow_tier && (crisp || photo_like))) : tier != "flash";
  if (auto asked = bool_of(request_key(body, {"upscale"})))
    plan.upscale_enabled = *asked && !phone;
  else if (!slow_tier)
    plan.upscale_enabled = false;
  else if (auto stored = bool_of(setting(settings, "comfyui_upscale_enabled")))
    plan.upscale_enabled = *stored && (!lp || wanted) && !phone;
  else
    plan.upscale_enabled = wanted && !phone;

  if (auto strength = number_of(request_key(body, {"reference_strength"}))) plan.denoise_strength = *strength;
  else plan.denoise_strength = plan.qwen_image_edit ? (lp ? 0.48 : 0.55) : 0.45;

  if (!lp && magcache_available && !plan.qwen_image_edit) {
    if (auto asked = bool_of(request_key(body, {"magcache", "qwen_magcache"}))) plan.magcache_enabled = *asked;
    else plan.magcache_enabled = plan.qwen_image && tier != "max";
  }
  plan.magcache_thresh =
      number_of(request_key(body, {"magcache_thresh", "qwen_magcache_thresh"})).value_or(tier == "flash" ? 0.1 : 0.08);
  plan.magcache_retention_ratio =
      number_of(request_key(body, {"magcache_retention_ratio", "qwen_magcache_retention_ratio"}))
          .value_or(slow_tier ? 0.18 : 0.2);
  plan.magcache_k = std::min(uint_of(request_key(body, {"magcache_k", "qwen_magcache_k"})).value_or(slow_tier ? 1 : 2), 6u);
}

// What the Qwen graphs' faster weights are chosen from.
struct QwenWeightFacts {
  const std::filesystem::path& install;
  const std::optional<QwenImageFiles>& edit_set;
  const std::optional<std::string>& distilled;
  const std::string& tier;
  bool speed = false;
  bool magcache_available = false;
  const std::string& lower;
};

// The Qwen graphs' faster weights on the plan (a four-step model or a lightning LoRA, the
// distilled model and its shift), and the features the registry matches them by.
std::set<std::string> choose_qwen_weights(ImagePlan& plan, const QwenWeightFacts& f) {
  const std::filesystem::path& install = f.install;
  const std::optional<QwenImageFiles>& edit_set = f.edit_set;
  const std::optional<std::string>& distilled = f.distilled;
  const std::string& tier = f.tier;
  const std::string& lower = f.lower;
  const bool speed = f.speed, magcache_available = f.magcache_available;
  std::set<std::string> features;
  auto take_candidate = [&](const std::vector<std::pair<std::optional<std::string>, int>>& order) {
    // kind 0: a 4-step diffusion model, 4: a 4-step LoRA, 8: an 8-step LoRA.
    for (const auto& [file, kind] : order) {
      if (!file) continue;
      if (kind == 0) plan.diffusion_model_override = *file, features.insert("lightning4");
      else plan.lora = *file, features.insert(kind == 4 ? "lightning4" : "lightning8");
      return;
    }
  };
  if (plan.qwen_image_edit) {
    plan.diffusion_model_override = edit_set->diffusion_model;
    if (edit_set->diffusion_model.find("bf16") != std::string::npos) features.insert("bf16");
    const auto l8 = find_qwen_edit_lightning8_lora(install), m4 = find_qwen_edit_4step_model(install),
               l4 = find_qwen_edit_lightning4_lora(install);
    if (tier == "max") take_candidate({{l8, 8}, {m4, 0}, {l4, 4}});
    else take_candidate({{m4, 0}, {l4, 4}, {l8, 8}});
  } else if (plan.qwen_image) {
    const std::optional<std::string> base = find_qwen_image_base_model(install);
    if (base) {
      plan.diffusion_model_override = *base;
      if (base->find("bf16") != std::string::npos) features.insert("bf16");
    }
    const std::optional<std::string> l8 = base ? find_qwen_lightning8_lora(install) : std::nullopt;
    const std::optional<std::string> l4 = base ? find_qwen_lightning4_lora(install) : std::nullopt;
    const std::optional<std::string> m4 = find_qwen_image_4step_model(install);
    const bool fast = fast_tier(tier) || (tier != "max" && speed);
    if (fast) take_candidate({{m4, 0}, {l4, 4}, {l8, 8}});
    else take_candidate({{l8, 8}, {m4, 0}, {l4, 4}});
    if (distilled) {
      features.insert("distilled");
      if (!plan.diffusion_model_override) plan.diffusion_model_override = *distilled;
    }
    plan.shift = 3.1;
    if (magcache_available && fast_tier(tier) && distilled &&
        (is_anime_prompt(lower) || is_product_prompt(lower) || is_portrait_prompt(lower) ||
         is_photoreal_prompt(lower) || is_action_prompt(lower) || is_scenery_prompt(lower))) {
      features.erase("lightning4");
      features.erase("lightning8");
      plan.lora.reset();
      plan.diffusion_model_override = *distilled;
      plan.shift = 3.0;
    }
  }
  return features;
}

}  // namespace

ImagePlan resolve_comfyui_image_settings(const ImagePlanSources& sources, const json& request, std::string_view prompt,
                                         std::string_view prefix) {
  const json& body = request.is_object() ? request : json::object();
  const json& settings = sources.settings.is_object() ? sources.settings : json::object();
  const std::string lower = text::ascii_lower(prompt);
  const std::filesystem::path& install = sources.install;
  ImagePlan plan;
  NativePlanView& n = plan.native;
  plan.output_prefix = std::string(prefix);

  const bool qwen_set = resolve_qwen_image_files_any(install).has_value();
  const std::optional<QwenImageFiles> edit_set = resolve_qwen_image_edit_files(install);
  const bool flux_set = resolve_flux_files(install).has_value();
  const bool reference = !collect_request_reference_images(body).empty();

  const std::string device = image_device_class(body, settings);
  const bool phone = device == "phone";

  const ImageCanvas canvas = image_canvas(body, settings, lower);
  uint32_t width = canvas.width, height = canvas.height;
  const bool sized = canvas.sized;

  // Quality tier.
  std::string tier = resolve_image_quality_tier(body);
  const bool speed = bool_of(request_key(body, {"speed_priority", "preview_mode"})) == true;
  const bool tier_asked = body.contains("quality_tier") || body.contains("tier") ||
                          bool_of(request_key(body, {"draft"})) == true;
  if (!tier_asked && !speed && !phone &&
      (is_pitch_visual_prompt(lower) || is_product_prompt(lower) || is_device_kit_prompt(lower)))
    tier = "max";
  if (!sized)
    if (auto cap = tier_long_edge_cap(tier, lower)) std::tie(width, height) = fit_long_edge(width, height, *cap);

  // Sampler, scheduler and the negative prompt's sources.
  auto text_or = [&](const char* key, const char* setting_key, const char* fallback) {
    if (auto t = trimmed_text_of(request_key(body, {key}))) return *t;
    if (const json* s = setting(settings, setting_key); s && s->is_string()) return s->get<std::string>();
    return std::string(fallback);
  };
  n.sampler = text_or("sampler", "comfyui_image_sampler", "dpmpp_2m_sde");
  n.scheduler = text_or("scheduler", "comfyui_image_scheduler", "karras");
  const std::optional<std::string> user_negative = trimmed_text_of(request_key(body, {"negative", "negative_prompt"}));
  std::optional<std::string> settings_negative;
  if (const json* s = setting(settings, "comfyui_image_negative"); s && s->is_string())
    settings_negative = s->get<std::string>();

  // Model mode and checkpoint.
  const std::optional<std::string> asked_mode = trimmed_text_of(request_key(body, {"model"}));
  std::string mode = asked_mode ? *asked_mode : text_or("model", "comfyui_image_model", "sdxl_auto");
  if (!asked_mode && (mode == "sdxl_photo" || mode == "sdxl_general" || mode == "sdxl_epic") &&
      (qwen_set || edit_set))
    mode = "sdxl_auto";
  bool automatic = true;
  if (auto b = bool_of(request_key(body, {"auto_checkpoint"}))) automatic = *b;
  else if (auto s = bool_of(setting(settings, "comfyui_auto_checkpoint"))) automatic = *s;
  plan.auto_checkpoint = automatic;
  if (auto asked = trimmed_text_of(request_key(body, {"checkpoint"})))
    plan.checkpoint = resolve_installed_checkpoint(install, *asked).value_or(*asked);
  else {
    const std::string wanted = choose_checkpoint_for_mode(mode, settings, lower, automatic);
    plan.checkpoint = resolve_installed_checkpoint(install, wanted).value_or(wanted);
  }

  // Engine.
  if (!reference) {
    plan.qwen_image = qwen_set && mode == "qwen_image";
    plan.flux = !plan.qwen_image && flux_set && mode == "flux";
  } else {
    plan.qwen_image_edit = edit_set.has_value() && mode == "qwen_image";
  }
  plan.model_mode = mode;
  const std::string engine = plan.qwen_image_edit ? "qwen_image_edit"
                             : plan.qwen_image    ? "qwen_image"
                             : plan.flux          ? "flux"
                                                  : "sdxl";
  const bool qwen = plan.qwen_image || plan.qwen_image_edit;

  // Base numbers.
  const bool steps_given = body.contains("steps"), cfg_given = body.contains("cfg");
  uint32_t steps =
      uint_of(request_key(body, {"steps"})).value_or(uint_of(setting(settings, "comfyui_image_steps")).value_or(36));
  double cfg =
      number_of(request_key(body, {"cfg"})).value_or(number_of(setting(settings, "comfyui_image_cfg")).value_or(6.5));
  n.seed = seed_of(body);

  // The Qwen graphs' faster weights, and the features the registry matches them by.
  std::error_code ec;
  const bool magcache_available = std::filesystem::is_directory(install / "custom_nodes" / "ComfyUI-MagCache", ec);
  const std::optional<std::string> distilled = find_qwen_image_distill_model(install);
  std::set<std::string> features =
      choose_qwen_weights(plan, {.install = install,
                                 .edit_set = edit_set,
                                 .distilled = distilled,
                                 .tier = tier,
                                 .speed = speed,
                                 .magcache_available = magcache_available,
                                 .lower = lower});

  // The workflow profile.
  const MediaWorkflowProfile* profile =
      choose_workflow_profile(sources.registry, engine, plan.qwen_image_edit ? "edit" : "text2image", features);
  bool lightning_profile = false, distilled_profile = false;
  if (profile) {
    for (const std::string& f : profile->requires_features) {
      lightning_profile = lightning_profile || f.starts_with("lightning");
      distilled_profile = distilled_profile || f == "distilled";
    }
    if (lightning_profile) plan.shift = 3.0;
    if (distilled_profile && plan.qwen_image) {
      if (distilled) plan.diffusion_model_override = *distilled;
      plan.lora.reset();
      plan.shift = 3.0;
    }
  }
  const std::string lora_lower = text::ascii_lower(plan.lora.value_or(""));
  const bool l8 = features.contains("lightning8") || lora_lower.find("8step") != std::string::npos ||
                  lora_lower.find("8-step") != std::string::npos || lora_lower.find("8_steps") != std::string::npos;

  // Native sizes, then the tier's and the device's long-edge caps.
  if (profile && profile->snap_native_aspect && height != 0 && !profile->official_resolutions.empty()) {
    const auto snapped = snap_to_official(*profile, width, height);
    plan.native_resolution_snapped = snapped != std::pair{width, height};
    std::tie(width, height) = snapped;
  }
  for (std::optional<uint32_t> cap : {tier_long_edge_cap(tier, lower), device_long_edge_cap(device, tier)}) {
    if (!cap) continue;
    const auto capped = fit_long_edge(width, height, *cap);
    if (capped != std::pair{width, height}) plan.native_resolution_snapped = false;
    std::tie(width, height) = capped;
  }

  const bool anime = is_anime_prompt(lower);
  tune_sampling({.plan = plan,
                 .profile = profile,
                 .lightning = lightning_profile,
                 .distilled = distilled_profile,
                 .eight_step = l8,
                 .tier = tier,
                 .phone = phone,
                 .anime = anime,
                 .lower = lower,
                 .steps_given = steps_given,
                 .cfg_given = cfg_given},
                steps, cfg, n);
  const bool lp = lightning_profile;

  plan.negative_prompt = build_image_negative_prompt(qwen, user_negative, settings_negative, lower);
  plan_passes({.body = body,
               .settings = settings,
               .install = install,
               .tier = tier,
               .lower = lower,
               .mode = mode,
               .qwen = qwen,
               .phone = phone,
               .anime = anime,
               .lightning = lp,
               .magcache_available = magcache_available,
               .legacy_gpu = sources.legacy_gpu,
               .steps = steps,
               .width = width,
               .height = height},
              plan);

  // The final size: small sizes grow to a 384 short side, large ones shrink to 2048, every side a
  // multiple of 32.
  if (width != 0 && height != 0) {
    const double longer = std::max(width, height), shorter = std::min(width, height);
    const double f = 2048.0 / longer < 1 ? 2048.0 / longer : std::min(std::max(384.0 / shorter, 1.0), 2048.0 / longer);
    width = round_scaled_dimension(f, width);
    height = round_scaled_dimension(f, height);
  }
  n.width = width;
  n.height = height;
  n.steps = std::clamp(steps, 4u, 80u);
  n.cfg = std::clamp(cfg, 0.0, 20.0);
  plan.denoise_strength = std::clamp(plan.denoise_strength, 0.15, 0.85);
  plan.magcache_thresh = std::clamp(plan.magcache_thresh, 0.0, 0.2);
  plan.magcache_retention_ratio = std::clamp(plan.magcache_retention_ratio, 0.1, 0.3);

  bool freeu = true;
  if (auto asked = bool_of(request_key(body, {"freeu"}))) freeu = *asked;
  else if (auto stored = bool_of(setting(settings, "comfyui_freeu_enabled"))) freeu = *stored;
  plan.freeu_enabled = freeu && !qwen && !phone;

  if (profile) {
    plan.workflow_profile = profile->id;
    plan.quality_features = profile->quality_features;
  }
  n.quality_tier = tier;
  n.device_profile = device;
  return plan;
}

}  // namespace sivo::media
