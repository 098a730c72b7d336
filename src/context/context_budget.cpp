// Budget arithmetic of one model call.
#include "context/context_budget.h"

#include <algorithm>

namespace sivo::context {
namespace {

uint32_t sub0(uint32_t a, uint32_t b) { return a > b ? a - b : 0; }

float safety_for(uint32_t window) { return window < 65536 ? 0.15f : 0.12f; }

}  // namespace

uint32_t reply_reserve_tokens(uint32_t window) {
  if (window <= 8192) return std::clamp<uint32_t>(window / 4, 128, 512);
  const uint32_t half = window / 2;
  if (window < 32768) return std::min<uint32_t>(half, 2048);
  if (window < 131072) return std::min<uint32_t>(half, 4096);
  return std::min<uint32_t>(half, 8192);
}

ContextBudget new_context_budget(uint32_t window) {
  return ContextBudget{window, 0, reply_reserve_tokens(window), safety_for(window)};
}

void resize_context_budget(ContextBudget& budget, uint32_t window) {
  budget.window = std::max<uint32_t>(window, 2048);
  budget.reply_room = reply_reserve_tokens(budget.window);
  budget.safety_fraction = safety_for(budget.window);
}

uint32_t usable_tokens(const ContextBudget& budget) {
  const auto margin = static_cast<uint32_t>(static_cast<float>(budget.window) * budget.safety_fraction);
  return sub0(sub0(budget.window, budget.reply_room), margin);
}

float context_usage_ratio(const ContextBudget& budget) {
  const uint32_t usable = usable_tokens(budget);
  if (usable == 0) return 1.0f;
  return static_cast<float>(budget.prompt_tokens) / static_cast<float>(usable);
}

}  // namespace sivo::context
