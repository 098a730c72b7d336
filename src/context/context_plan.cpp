// Context windows and plans.
#include "context/context_plan.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "context/context_mode.h"
#include "context/local_model_profile.h"
#include "core/model_ref.h"
#include "core/text.h"

namespace sivo::context {
namespace {

constexpr uint32_t kU32Max = std::numeric_limits<uint32_t>::max();

uint32_t sub_sat(uint32_t a, uint32_t b) { return a > b ? a - b : 0; }

ContextPlan plan_for_window(uint32_t window) {
  ContextPlan plan;
  plan.window_tokens = window;
  plan.reply_reserve_tokens = reply_reserve_for_window(window);
  plan.safety_margin = safety_margin_for_window(window);
  return plan;
}

// The first size tag of a name without a profile, for locally served models.
uint32_t limit_from_size_tag(std::string_view lower) {
  struct Tag {
    std::string_view text;
    uint32_t limit;
  };
  static constexpr Tag kTags[] = {
      {"0.8b", 32768}, {"0_8b", 32768}, {"0-8b", 32768}, {"800m", 32768}, {"1.5b", 49152}, {"1_5b", 49152},
      {"2b", 49152},   {"3b", 49152},   {"4b", 65536},   {"7b", 65536},   {"8b", 65536},   {"9b", 131072},
      {"12b", 131072}, {"14b", 131072}, {"27b", 262144}, {"32b", 262144}, {"35b", 262144},
  };
  for (const auto& tag : kTags) {
    if (lower.find(tag.text) != std::string_view::npos) return tag.limit;
  }
  return 65536;
}

}  // namespace

uint32_t reply_reserve_for_window(uint32_t window) {
  if (window > 8192) {
    const uint32_t cap = window < 32768 ? 2048 : window < 131072 ? 4096 : 8192;
    return std::min(window / 2, cap);
  }
  const uint32_t reserve = window > 515 ? window / 4 : 128;
  return std::min<uint32_t>(reserve, 512);
}

float safety_margin_for_window(uint32_t window) { return window < 65536 ? 0.15f : 0.12f; }

uint32_t ContextPlan::input_allowance() const {
  const float margin = std::floor(static_cast<float>(window_tokens) * safety_margin);
  const uint32_t margin_tokens = margin <= 0 ? 0 : static_cast<uint32_t>(margin);
  return sub_sat(sub_sat(window_tokens, reply_reserve_tokens), margin_tokens);
}

float ContextPlan::usage_ratio() const {
  const uint32_t allowance = input_allowance();
  if (allowance == 0) return 1.0f;
  return static_cast<float>(used_tokens) / static_cast<float>(allowance);
}

uint64_t usable_vram_mb(const std::vector<GpuMemory>& gpus) {
  uint64_t sum = 0;
  std::optional<uint64_t> largest;
  for (const auto& gpu : gpus) {
    sum += gpu.vram_free_mb;
    if (gpu.vram_total_mb != 0 || gpu.vram_free_mb != 0) {
      largest = std::max(largest.value_or(0), gpu.vram_free_mb);
    }
  }
  if (!largest) return 8192;
  if (sum >= *largest + 4096) return sum > 1024 ? sum - 1024 : 0;
  return sum;
}

uint32_t context_from_vram(std::string_view name, uint64_t vram_mb) {
  auto profile = catalogue_profile(name);
  if (!profile) profile = derive_model_profile(name);
  if (!profile) {
    return vram_mb >= 48000 ? 65536 : vram_mb >= 24000 ? 32768 : vram_mb >= 12000 ? 16384 : 8192;
  }
  if (profile->is_moe) return 0;
  const uint64_t left = vram_mb > profile->size_mb ? vram_mb - profile->size_mb : 0;
  if (left <= 256 || profile->kv_bytes_per_token <= 0) return kMinContextWindow;
  const double per_token =
      std::max(1.0, static_cast<double>(std::max(profile->kv_scale, 0.05f)) * profile->kv_bytes_per_token);
  const double tokens = static_cast<double>(left - 256) * 1048576.0 / per_token;
  const uint32_t fit = tokens >= static_cast<double>(kU32Max) ? kU32Max : static_cast<uint32_t>(tokens);
  return std::clamp(std::min(profile->max_context, fit), kMinContextWindow, kMaxContextWindow);
}

uint32_t vram_context_window(std::string_view name, const std::vector<GpuMemory>& gpus) {
  const std::string_view trimmed = text::trim(name);
  const auto profile = lookup_local_model_profile(trimmed);
  if (!is_local_engine_model(trimmed)) return profile ? profile->max_context : 131072;
  const uint32_t window = context_from_vram(strip_engine_prefix(trimmed), usable_vram_mb(gpus));
  if (window != 0) return window;
  return profile ? std::clamp<uint32_t>(profile->max_context, 8192, 131072) : 32768;
}

uint32_t cap_context_limit(uint32_t limit, std::optional<uint32_t> override_window, uint32_t cap) {
  limit = std::min({std::max(limit, kMinContextWindow), cap, kMaxContextWindow});
  const uint32_t result =
      override_window && *override_window != 0 && *override_window < limit ? *override_window : limit;
  return std::max(result, kMinContextWindow);
}

uint32_t model_context_limit(std::optional<uint32_t> override_window, std::string_view name, uint32_t cap) {
  const std::string_view trimmed = text::trim(name);
  uint32_t limit = 0;
  if (auto profile = lookup_local_model_profile(trimmed)) {
    limit = profile->max_context;
  } else if (is_local_engine_model(trimmed)) {
    limit = limit_from_size_tag(text::ascii_lower(trimmed));
  } else {
    limit = 131072;
  }
  return cap_context_limit(limit, override_window, cap);
}

uint32_t auto_context_window(std::string_view name, uint32_t prompt_tokens, uint32_t limit) {
  const auto profile = lookup_local_model_profile(name);
  const bool large = profile && profile->size_mb >= 20000;
  uint32_t wanted = 0;
  if (prompt_tokens <= 512) {
    wanted = 4096;
  } else if (prompt_tokens <= 1500) {
    wanted = 6144;
  } else if (prompt_tokens <= 3000) {
    wanted = 8192;
  } else if (prompt_tokens <= 6000) {
    wanted = 16384;
  } else if (prompt_tokens <= 16000) {
    wanted = 32768;
  } else {
    const uint64_t w = static_cast<uint64_t>(prompt_tokens) * (large ? 2 : 3) + 4096;
    wanted = w > kU32Max ? kU32Max : static_cast<uint32_t>(w);
  }
  const uint32_t floor = std::min(limit, large ? 8192u : 4096u);
  return std::clamp(wanted, floor, std::max(floor, limit));
}

uint32_t resolve_context_window(std::string_view name, const std::vector<GpuMemory>& gpus,
                                uint32_t prompt_tokens, const ContextSettings& settings) {
  const uint32_t cap = std::clamp(vram_context_window(name, gpus), kMinContextWindow, kMaxContextWindow);
  const uint32_t limit = model_context_limit(settings.context_window_override, name, cap);
  const std::string mode = context::normalize_context_mode(settings.context_mode);
  if (mode == "max") return limit;
  if (mode == "manual") {
    return std::clamp(settings.context_window_override.value_or(limit), kMinContextWindow, limit);
  }
  return auto_context_window(name, prompt_tokens, limit);
}

ContextPlan make_context_plan(std::string_view name, const std::vector<GpuMemory>& gpus,
                              uint32_t prompt_tokens, const ContextSettings& settings) {
  return plan_for_window(
      std::max(resolve_context_window(name, gpus, prompt_tokens, settings), kMinContextWindow));
}

ContextPlan make_vram_context_plan(std::string_view name, const std::vector<GpuMemory>& gpus) {
  return plan_for_window(std::clamp(vram_context_window(name, gpus), kMinContextWindow, kMaxContextWindow));
}

void replan_context_window(ContextPlan& plan, uint32_t window) {
  const uint32_t used = plan.used_tokens;
  plan = plan_for_window(std::max(window, kMinContextWindow));
  plan.used_tokens = used;
}

}  // namespace sivo::context
