#include "media/image/native_settings.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/text.h"
#include "media/image/prompt_tests.h"

namespace sivo::media {
namespace {

bool in(std::string_view f, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), f) != set.end();
}

// The table column of a tier: "quality" stands for every tier but flash, draft and max.
enum class Tier { flash, draft, quality, max };
Tier tier_of(std::string_view t) {
  if (t == "flash") return Tier::flash;
  if (t == "draft") return Tier::draft;
  if (t == "max") return Tier::max;
  return Tier::quality;
}

uint32_t clamp_u(uint32_t v, uint32_t lo, uint32_t hi) { return std::min(std::max(v, lo), hi); }
double clamp_d(double v, double lo, double hi) { return std::min(std::max(v, lo), hi); }

struct URange {
  uint32_t lo, hi;
};
uint32_t pick(Tier t, URange f, URange d, URange q, URange m, uint32_t s) {
  const URange r = t == Tier::flash ? f : t == Tier::draft ? d : t == Tier::max ? m : q;
  return clamp_u(s, r.lo, r.hi);
}
struct DRange {
  double lo, hi;
};
double pick(Tier t, DRange f, DRange d, DRange q, DRange m, double c) {
  const DRange r = t == Tier::flash ? f : t == Tier::draft ? d : t == Tier::max ? m : q;
  return clamp_d(c, r.lo, r.hi);
}

constexpr std::string_view kFastFamilies[] = {"native_mobile_diffusion", "native_lcm_distilled",
                                              "native_lightning_distilled", "native_hyper_sd_distilled",
                                              "native_turbo_distilled"};
constexpr std::string_view kServerFamilies[] = {"native_sd3_5",          "native_sd3",
                                                "native_flux_family",    "native_qwen_image_family",
                                                "native_z_image_family", "native_z_image_base"};
bool among(std::string_view f, const auto& list) {
  return std::find(std::begin(list), std::end(list), f) != std::end(list);
}

uint32_t family_steps(const NativePlanView& plan, std::string_view family, std::string_view model,
                      bool phone) {
  const Tier t = tier_of(plan.quality_tier);
  const uint32_t s = plan.steps;
  if (family == "native_lightning_distilled") return lightning_step_count(model);
  if (family == "native_sdxs") return 1;
  if (family == "native_z_image_family") return 9;
  if (family == "native_z_image_base") return pick(t, {28, 32}, {28, 32}, {32, 40}, {40, 50}, s);
  if (family == "native_sdxl_vega")
    return phone ? pick(t, {10, 14}, {14, 18}, {18, 22}, {20, 25}, s)
                 : pick(t, {12, 16}, {16, 20}, {20, 25}, {22, 28}, s);
  if (family == "native_hyper_sd_distilled") {
    uint32_t sp = s;
    if (s > 16) sp = t == Tier::flash ? 2 : t == Tier::draft ? 4 : t == Tier::max ? 8 : 6;
    if (t == Tier::flash) return sp == 0 ? 1 : std::min(sp, 4u);
    return pick(t, {0, 0}, {2, 6}, {4, 10}, {6, 12}, sp);
  }
  if (family == "native_turbo_distilled") return t == Tier::flash && s < 4 ? 3 : 4;
  if (family == "native_mobile_diffusion" || family == "native_lcm_distilled") {
    if (t == Tier::flash) return s == 0 ? 1 : std::min(s, 4u);
    return pick(t, {0, 0}, {2, 8}, {4, 12}, {6, 16}, s);
  }
  if (family == "native_sd21_turbo_bundled") return 4;
  if (phone) return pick(t, {4, 6}, {6, 10}, {8, 14}, {12, 20}, s);
  if (family == "native_sdxl") return pick(t, {8, 12}, {12, 18}, {22, 30}, {28, 36}, s);
  return pick(t, {8, 8}, {12, 12}, {24, 36}, {30, 50}, s);
}

double family_cfg(const NativePlanView& plan, std::string_view family, bool phone) {
  const Tier t = tier_of(plan.quality_tier);
  const double c = plan.cfg;
  if (in(family,
         {"native_sdxs", "native_sd21_turbo_bundled", "native_lightning_distilled", "native_z_image_family"}))
    return 1.0;
  if (family == "native_z_image_base") return clamp_d(c, 3, 5);
  if (family == "native_sdxl_vega") return 9.0;
  if (family == "native_hyper_sd_distilled")
    return pick(t, {0.8, 1.8}, {0.8, 1.8}, {0.9, 2.4}, {1.0, 3.0}, c);
  if (family == "native_turbo_distilled") {
    const double tc = c <= 3 ? std::max(c, 0.0) : (t == Tier::max ? 1.2 : 1.0);
    return pick(t, {0.8, 1.2}, {0.8, 1.2}, {0.8, 1.4}, {0.9, 1.6}, tc);
  }
  if (family == "native_mobile_diffusion" || family == "native_lcm_distilled")
    return pick(t, {1, 2}, {1, 2}, {1, 3}, {1, 3}, c);
  if (phone) return pick(t, {3.8, 5.2}, {4.4, 5.8}, {4.8, 6.2}, {4.8, 6.2}, c);
  if (family == "native_flux_family" || family == "native_qwen_image_family") return clamp_d(c, 2.5, 5);
  if (in(family, {"native_sdxl", "native_sd3", "native_sd3_5"}))
    return pick(t, {3.5, 5}, {4, 5.6}, {4, 5.8}, {4.8, 6.4}, c);
  return pick(t, {4.5, 6.2}, {5.2, 6.8}, {6, 7.6}, {6, 7.6}, c);
}

bool is_2m_sde(std::string_view r) {
  return r == "dpmpp_2m_sde" || r == "dpm++_2m_sde" || r == "dpm++ 2m sde";
}

std::string family_sampler(std::string_view requested, std::string_view family) {
  const std::string r = text::ascii_lower(text::trim(requested));
  if (family == "native_sdxs") return "euler_a";
  if (family == "native_lcm_distilled") return "lcm";
  if (in(family,
         {"native_lightning_distilled", "native_z_image_family", "native_z_image_base", "native_sdxl_vega"}))
    return "euler";
  if (family == "native_hyper_sd_distilled" && (r == "euler_a" || is_2m_sde(r) || r == "lcm")) return "euler";
  if (family == "native_turbo_distilled" && (r == "euler" || is_2m_sde(r))) return "euler_a";
  if (family == "native_sd21_turbo_bundled" && (r == "euler" || r.find("dpm") != std::string::npos))
    return "euler_a";
  if (in(family, {"native_sdxl", "native_sd3", "native_sd3_5"}) && is_2m_sde(r)) return "dpm++2m";
  static constexpr std::string_view kKnown[] = {
      "euler",   "euler_a", "heun",          "dpm2", "dpm++2s_a",     "dpm++2m", "dpm++2mv2", "ipndm",
      "ipndm_v", "lcm",     "ddim_trailing", "tcd",  "res_multistep", "res_2s",  "er_sde"};
  if (among(r, kKnown) || is_2m_sde(r)) return r;
  return "euler";
}

std::string family_scheduler(std::string_view requested, std::string_view family) {
  if (in(family, {"native_sdxs", "native_z_image_family", "native_z_image_base", "native_sdxl_vega"}))
    return "discrete";
  if (family == "native_lightning_distilled") return "sgm_uniform";
  if (family == "native_lcm_distilled") return "lcm";
  const std::string q = text::ascii_lower(text::trim(requested));
  if (in(q, {"karras", "exponential", "ays", "gits", "smoothstep", "simple", "lcm"})) return q;
  if (in(q, {"sgm_uniform", "sgm-uniform", "sgm uniform"})) return "sgm_uniform";
  if (in(q, {"kl_optimal", "kl-optimal", "kl optimal"})) return "kl_optimal";
  if (in(q, {"bong_tangent", "bong-tangent", "bong tangent"})) return "bong_tangent";
  return "discrete";
}

}  // namespace

uint32_t native_long_edge_cap(std::string_view family, std::string_view tier_name, bool phone) {
  const Tier t = tier_of(tier_name);
  if (family == "native_sdxs") return 512;
  if (among(family, kFastFamilies)) {
    if (phone) return t == Tier::flash ? 512 : t == Tier::draft ? 576 : t == Tier::max ? 768 : 640;
    return t == Tier::max ? 1024 : 768;
  }
  if (family == "native_sdxl_vega") {
    if (phone) return t == Tier::flash ? 512 : t == Tier::draft ? 640 : t == Tier::max ? 768 : 640;
    return t == Tier::max ? 1024 : 768;
  }
  if (family == "native_sdxl")
    return t == Tier::flash ? 640 : t == Tier::draft ? 768 : t == Tier::max ? 1024 : 896;
  if (among(family, kServerFamilies)) return t == Tier::max ? 1536 : 1216;
  if (family == "native_sd21_turbo_bundled") return phone ? 512 : 768;
  return t == Tier::max ? 1024 : 768;
}

uint32_t snap_native_dimension(uint32_t cap, uint32_t value) {
  if (value < 65) value = 64;
  const uint32_t n = std::max<uint32_t>((value + 16) / 32, 2);
  return clamp_u(n * 32, 64, std::max<uint32_t>(cap, 64));
}

std::pair<uint32_t, uint32_t> native_render_size(uint32_t w, uint32_t h, std::string_view family,
                                                 std::string_view tier, bool phone) {
  if (w == 0 || h == 0) return {w, h};
  double floor = 384;
  if (phone && tier == "flash") floor = 256;
  if (phone && tier == "draft") floor = 320;
  const uint32_t cap = native_long_edge_cap(family, tier, phone);
  const double shrink = static_cast<double>(cap) / std::max(w, h);
  const double grow = std::max(floor / std::min(w, h), 1.0);
  const double factor = shrink < 1 ? shrink : std::min(shrink, grow);
  auto side = [&](uint32_t v) {
    const double scaled = std::round(v * factor);
    const uint32_t clamped = static_cast<uint32_t>(
        std::clamp(scaled, 0.0, static_cast<double>(std::numeric_limits<uint32_t>::max())));
    return snap_native_dimension(cap, clamped);
  };
  return {side(w), side(h)};
}

uint32_t lightning_step_count(std::string_view raw) {
  const std::string n = text::ascii_lower(raw);
  if (n.find("lightning") == std::string::npos) return 4;
  auto sep = [](char c) { return c == ' ' || c == '-' || c == '.' || c == '_'; };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  auto usable = [](const std::string& digits) -> std::optional<uint32_t> {
    if (digits.empty() || digits.size() > 3) return std::nullopt;
    const uint32_t v = static_cast<uint32_t>(std::stoul(digits));
    if (v >= 1 && v <= 16) return v;
    return std::nullopt;
  };
  for (size_t at = n.find("step"); at != std::string::npos; at = n.find("step", at + 1)) {
    size_t end = at;
    while (end > 0 && sep(n[end - 1])) --end;
    size_t begin = end;
    while (begin > 0 && digit(n[begin - 1])) --begin;
    if (auto v = usable(n.substr(begin, end - begin))) return *v;
    size_t after = at + 4;
    if (after < n.size() && n[after] == 's') ++after;
    while (after < n.size() && sep(n[after])) ++after;
    size_t stop = after;
    while (stop < n.size() && digit(n[stop])) ++stop;
    if (auto v = usable(n.substr(after, stop - after))) return *v;
  }
  return 4;
}

NativeSamplingSettings native_sampling_settings(const NativePlanView& plan, std::string_view family,
                                                std::string_view model_name) {
  const bool phone = plan.device_profile == "phone";
  return {family_sampler(plan.sampler, family), family_scheduler(plan.scheduler, family),
          family_cfg(plan, family, phone), family_steps(plan, family, model_name, phone)};
}

uint64_t native_request_timeout_secs(const NativePlanView& plan, std::string_view family) {
  if (plan.device_profile == "phone") {
    if (family == "native_sdxs" || family == "native_sd21_turbo_bundled" || among(family, kFastFamilies))
      return 90;
    if (family == "native_sdxl" || family == "native_sdxl_vega") return 150;
    return 120;
  }
  if (family == "native_z_image_base") return 600;
  switch (tier_of(plan.quality_tier)) {
    case Tier::flash:
      return 90;
    case Tier::draft:
      return 120;
    case Tier::max:
      return 360;
    case Tier::quality:
      return family == "native_sdxl" || family == "native_sdxl_vega" ? 240 : 180;
  }
  return 180;
}

uint64_t native_slot_wait_secs(const NativePlanView& plan) {
  if (plan.device_profile == "phone" || plan.quality_tier == "flash") return 30;
  if (plan.quality_tier == "draft") return 45;
  return 90;
}

int64_t native_preset_seed(std::string_view prompt, std::optional<int64_t> plan_seed, std::string_view family) {
  if (plan_seed) return *plan_seed;
  const std::string lower = text::ascii_lower(prompt);
  const auto has = [&lower](std::string_view words) { return lower.find(words) != std::string::npos; };
  if (is_single_phone_prompt(lower)) {
    if (family == "native_sd21_turbo_bundled") return 6;
    if (family == "native_turbo_distilled") return 7;
  }
  if (family == "native_sdxl") {
    if (is_phone_home_server_prompt(lower) && is_cartoon_prompt(lower)) return 211;
    if (is_device_kit_prompt(lower) || (has("local ai hardware kit") && has("server")) ||
        (has("local ai device kit") && has("rack server")))
      return 7;
    if (is_phone_home_server_prompt(lower)) return 13;
  }
  if (family == "native_lightning_distilled") {
    if (is_device_kit_prompt(lower) || (has("local ai edge cluster") && has("server")) ||
        (has("local ai device kit") && has("rack server")))
      return 2;
    if (is_phone_home_server_prompt(lower) && is_cartoon_prompt(lower)) return 103;
    if (is_outdoor_person_prompt(lower) && (has("one adult man") || has("one adult woman") || has("one adult person")))
      return 5;
  }
  return -1;
}

}  // namespace sivo::media
