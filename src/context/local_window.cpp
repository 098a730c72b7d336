// Local window planning.
#include "context/local_window.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "context/token_estimate.h"
#include "core/model_ref.h"

namespace sivo::context {

std::optional<uint32_t> planned_local_window(std::string_view spec, const std::vector<GpuMemory>& gpus,
                                             uint32_t prompt_tokens, const ContextSettings& settings) {
  const std::string name = strip_engine_prefix(spec);
  if (name.empty() || name.ends_with(".gguf")) return std::nullopt;
  if (const size_t slash = spec.find('/'); slash != std::string_view::npos) {
    const std::string_view engine = spec.substr(0, slash);
    if (engine != "ollama" && engine != "llama-server") return std::nullopt;
  }
  uint32_t cap = context_from_vram(name, usable_vram_mb(gpus));
  if (cap == 0) return std::nullopt;
  cap = std::max(cap, kMinContextWindow);
  uint32_t window = resolve_context_window(spec, gpus, prompt_tokens, settings);
  window = std::min(window, cap);
  window = std::max(window, kMinContextWindow);
  return std::min(window, kMaxContextWindow);
}

ContextPlan context_plan_for_window(uint32_t window) {
  ContextPlan plan;
  plan.window_tokens = window;
  plan.used_tokens = 0;
  plan.reply_reserve_tokens = reply_reserve_for_window(window);
  plan.safety_margin = safety_margin_for_window(window);
  return plan;
}

uint32_t estimate_messages_tokens(std::string_view model, const nlohmann::json& messages) {
  uint32_t total = 0;
  if (!messages.is_array()) return total;
  for (const auto& message : messages) {
    total = context::saturating_add(total, context::estimate_message_tokens(model, message));
  }
  return total;
}

std::pair<bool, float> plan_needs_compaction(const ContextPlan& plan) {
  const float ratio = plan.usage_ratio();
  return {ratio > kCompactionRatio, ratio};
}

}  // namespace sivo::context
