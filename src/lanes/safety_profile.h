// The launch safety profile: per model and per hardware, the limits learned from failed and
// healthy launches (context cap, compact KV, batch caps, memory mapping, adaptive-context
// fields), its settings key and JSON form, the failure classes, and the two update rules.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lanes/gpu_selection.h"

namespace sivo::lanes {

struct LlamaLaunchSafetyProfile {
  std::optional<uint32_t> max_context_tokens;
  std::optional<std::string> kv_cache_type;
  std::optional<uint32_t> max_batch_size;
  std::optional<uint32_t> max_ubatch_size;
  std::optional<std::string> memory_mapping_mode;
  std::optional<uint32_t> auto_learned_good_context_tokens;
  std::optional<uint32_t> auto_next_probe_context_tokens;
  std::optional<uint32_t> auto_last_failed_context_tokens;
  std::optional<uint32_t> auto_static_upper_bound_tokens;
  std::optional<uint64_t> auto_last_success_at_ms;
  uint32_t failures = 0;
  std::optional<std::string> last_reason;
  uint64_t updated_at_ms = 0;
  bool operator==(const LlamaLaunchSafetyProfile&) const = default;
};

// Members in declared order, absent values as null.
std::string serialize_safety_profile(const LlamaLaunchSafetyProfile& p);
// Nothing for anything that is not a well-formed profile (an empty value clears a profile).
std::optional<LlamaLaunchSafetyProfile> parse_safety_profile(std::string_view text);

// First 96 characters; every character but ASCII letters, digits, '-', '.', '_' becomes '_'.
std::string sanitize_model_key(std::string_view model);
// "llama_runtime_safety:{model}:{hardware hash}:{ram}gb".
std::string safety_profile_key(std::string_view model, const std::vector<GpuInfo>& gpus,
                               uint64_t total_mem_mb);
std::string safety_profile_prefix(std::string_view model);

std::string classify_launch_failure(std::string_view lower_text);

struct FailureInputs {
  std::string reason;       // what the caller saw
  std::string log_tail;     // the lane's log tail
  uint32_t context_tokens;  // the launched window
  bool uses_accelerator = true;
  bool process_alive = false;
  uint64_t now_ms = 0;
};
struct FailureOutcome {
  // The profile to save; nothing when the failure is not counted.
  std::optional<LlamaLaunchSafetyProfile> profile;
  std::string failure_text;
  bool pause_accelerator = false;
  std::string log_line;  // what to log (always set)
};
FailureOutcome plan_launch_failure(const std::optional<LlamaLaunchSafetyProfile>& old,
                                   const FailureInputs& in, uint16_t port);

struct HealthyInputs {
  uint32_t context_tokens = 0;
  uint32_t fit_context_tokens = 0;
  std::optional<uint64_t> mem_available_mb;
  uint64_t total_mem_mb = 0;
  uint64_t kv_q8_pair_bytes = 0;
  uint64_t now_ms = 0;
};
LlamaLaunchSafetyProfile plan_healthy_launch(const std::optional<LlamaLaunchSafetyProfile>& old,
                                             const HealthyInputs& in);

// At launch: the profile that applies given the runtime key's value and the newest-first rows of
// the model's prefix. Says what to write (copy or clear) and what to log.
struct ProfileAtLaunch {
  std::optional<LlamaLaunchSafetyProfile> profile;
  std::optional<std::pair<std::string, std::string>> copy;  // (source key, stored text)
  bool clear = false;
  std::vector<std::string> log_lines;
};
ProfileAtLaunch select_profile_at_launch(
    const std::string& runtime_key, const std::optional<std::string>& stored,
    const std::vector<std::pair<std::string, std::string>>& sibling_rows);

}  // namespace sivo::lanes
