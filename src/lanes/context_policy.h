// How many tokens of context a lane launch asks for: the model's native window, a YaRN window,
// per-lane overrides, the caller's n_ctx, the learned safety cap, the VRAM of the lane's GPUs and
// the adaptive step-by-step probing across launches; and the YaRN arguments beyond the native
// window.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lanes/safety_profile.h"

namespace sivo::lanes {

enum class FitStatus { fits, reduced, none };

struct ContextInputs {
  std::string lane_name;
  bool operator_lane = false;
  uint32_t n_ctx = 0;
  std::string model_name;
  uint64_t model_mb = 1;
  std::optional<uint32_t> catalogue_native;  // the catalogue's native window; absent: 262144
  std::optional<uint32_t> yarn_tokens;       // yarn_context_tokens when it parses and is > 0
  std::optional<uint32_t> override_value;    // the lane's context-window override
  std::string mode;                          // the resolved context mode
  std::string planning_kv = "q8_0";
  std::optional<LlamaLaunchSafetyProfile> profile;
  std::vector<uint64_t> budgets;  // MiB per GPU; empty: no VRAM check
  std::vector<double> weights;    // split weights, one per budget
  uint64_t kv_q8_pair = 0;
};

struct ContextDecision {
  uint32_t native = 0;
  bool yarn_flag = false;
  uint32_t base = 0;
  bool manual = false;
  bool override_present = false;
  uint32_t static_upper = 0;
  uint32_t requested = 0;
  bool tight = false;
  bool operator_floor = false;
  bool yarn_active = false;
  FitStatus fit_status = FitStatus::none;
  uint64_t kv_bytes_per_token = 0;
  int64_t margin_mb = 0;
  uint32_t fit_window = 0;
  uint32_t launch_window = 0;
  bool adaptive = false;
  std::optional<uint32_t> learned;
  std::optional<uint32_t> next_probe;
  std::string reason;
  std::optional<uint32_t> safety_cap;
};

std::vector<double> normalize_split_weights(const std::vector<double>& values, size_t n);
struct SplitFit {
  bool fits = false;
  int64_t margin = 0;
};
SplitFit fits_split_vram(uint32_t window, uint64_t model_mb, const std::vector<uint64_t>& budgets,
                         const std::vector<double>& weights, uint64_t kv_bytes_per_token);

// The decision, with the "Context decision inputs" line appended to `log`.
ContextDecision decide_context_window(const ContextInputs& in, std::vector<std::string>& log);
// The lines logged after the slot decision ("launch" is the slot window).
std::vector<std::string> context_decision_log(const ContextInputs& in, const ContextDecision& d,
                                              uint32_t slot_window);
// The YaRN arguments for slot window `w`, with their log line; nothing below the native window.
std::vector<std::string> yarn_arguments(const ContextInputs& in, const ContextDecision& d, uint32_t w,
                                        std::vector<std::string>& log);

}  // namespace sivo::lanes
