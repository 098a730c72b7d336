// How a native render adapts the image plan to the model the runtime has loaded: the render size
// within the family's long-edge cap, the sampling settings, the seed and the request time-out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace sivo::media {

// What of the image plan the native lane reads.
struct NativePlanView {
  uint32_t width = 0, height = 0;
  uint32_t steps = 0;
  double cfg = 0;
  std::string sampler, scheduler;
  std::string quality_tier = "quality";  // "flash", "draft", "quality", "max"
  std::string device_profile = "desktop";
  std::optional<int64_t> seed;
};

struct NativeSamplingSettings {
  std::string sampler;
  std::string scheduler;
  double cfg = 0;
  uint32_t steps = 0;
};

uint32_t native_long_edge_cap(std::string_view family, std::string_view tier, bool phone);
uint32_t snap_native_dimension(uint32_t cap, uint32_t value);
std::pair<uint32_t, uint32_t> native_render_size(uint32_t width, uint32_t height, std::string_view family,
                                                 std::string_view tier, bool phone);
// The step count a Lightning model's name states (1..16), else 4.
uint32_t lightning_step_count(std::string_view model_name);
NativeSamplingSettings native_sampling_settings(const NativePlanView& plan, std::string_view family,
                                                std::string_view model_name);
uint64_t native_request_timeout_secs(const NativePlanView& plan, std::string_view family);
// The seed sent to the runtime: the plan's own, else a fixed seed some families draw certain
// prompts best with, else -1 (the runtime picks one).
int64_t native_preset_seed(std::string_view prompt, std::optional<int64_t> plan_seed, std::string_view family);
// The wait for the one native slot: 30 s on a phone or for "flash", 45 s for "draft", else 90 s.
uint64_t native_slot_wait_secs(const NativePlanView& plan);

}  // namespace sivo::media
