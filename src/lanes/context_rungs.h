// The context-window rungs every launch decision steps along (8192 ... 1048576 tokens) and the
// clamp of a launch window to that range.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace sivo::lanes {

inline constexpr uint32_t kMinLaunchWindow = 8192;
inline constexpr uint32_t kMaxLaunchWindow = 1048576;
inline constexpr std::array<uint32_t, 8> kContextRungs = {8192,   16384,  32768,  65536,
                                                          131072, 262144, 524288, 1048576};

inline uint32_t clamp_window(uint64_t v) {
  return static_cast<uint32_t>(std::clamp<uint64_t>(v, kMinLaunchWindow, kMaxLaunchWindow));
}
// The largest rung strictly below the value (clamped first); 8192 when none.
uint32_t step_down_rung(uint32_t value);
// The rungs not above the window, plus the window itself, ascending, no duplicates.
std::vector<uint32_t> context_probe_ladder(uint32_t window);
// The first ladder step of the window above the value.
std::optional<uint32_t> next_context_rung(uint32_t value, uint32_t window);

}  // namespace sivo::lanes
