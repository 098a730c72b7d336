#include "lanes/context_rungs.h"

namespace sivo::lanes {

uint32_t step_down_rung(uint32_t value) {
  const uint32_t v = clamp_window(value);
  uint32_t best = 0;
  for (uint32_t r : kContextRungs)
    if (r < v) best = r;
  return best == 0 ? kMinLaunchWindow : best;
}

std::vector<uint32_t> context_probe_ladder(uint32_t window) {
  std::vector<uint32_t> out;
  for (uint32_t r : kContextRungs)
    if (r <= window) out.push_back(r);
  if (std::find(out.begin(), out.end(), window) == out.end()) out.push_back(window);
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<uint32_t> next_context_rung(uint32_t value, uint32_t window) {
  for (uint32_t r : context_probe_ladder(window))
    if (r > value) return r;
  return std::nullopt;
}

}  // namespace sivo::lanes
