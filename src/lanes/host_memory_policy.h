// How a lane launch holds the model in host memory (mapped, mapped and locked, read in and
// locked), which expert layers of a mixture-of-experts model stay on the CPU, the threads, batch
// and window a CPU lane can carry, and the prefill micro-batch of every lane.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/time.h"
#include "lanes/kv_cache_policy.h"
#include "lanes/safety_profile.h"

namespace sivo::lanes {

struct HostFigures {
  uint64_t total_mb = 0;
  uint64_t avail_mb = 0;  // MemAvailable, or total when unknown
  uint32_t cores = 4;
};

enum class CapacityTier { tight, low, balanced, roomy };
CapacityTier capacity_tier(const HostFigures& h);
const char* tier_name(CapacityTier t);

// The mapping mode's engine arguments. This engine build names them with --load-mode where older
// builds had --mmap/--no-mmap/--mlock; the flags the engine lists win, and a mode the engine
// cannot express is left out rather than failing the launch.
std::vector<std::string> memory_mapping_args(std::string_view mode,
                                             const std::function<bool(std::string_view)>& supports);

struct InferenceLimits {
  std::optional<uint64_t> threads, batch_size, max_context;
};
InferenceLimits parse_inference_limits(const std::optional<std::string>& setting);

struct HostMemoryInputs {
  bool has_gpu_idx = false;
  bool cpu_lane = true;
  std::string model_name;
  uint64_t model_mb = 1;
  uint32_t slot_window = 0;
  uint32_t ctx_value = 0;
  uint32_t slots = 1;
  KvCachePlan kv;
  uint64_t kv_q8_pair = 0;
  std::string planning_kv = "q8_0";
  uint64_t budget_mb = 0;  // M
  uint32_t n_ctx = 0;
  HostFigures host;
  std::optional<uint64_t> storage_mb_s;
  InferenceLimits limits;
  std::optional<uint32_t> prefill_ubatch_setting;
  std::optional<LlamaLaunchSafetyProfile> profile;
  std::function<bool(std::string_view)> supports;
};

struct HostMemoryDecision {
  std::string mapping_mode;
  uint32_t threads = 1;
  uint32_t batch = 32;
  uint32_t cpu_window = 0;
  uint32_t per_slot_cpu_window = 0;
  uint32_t total_cpu_window = 0;
  uint64_t host_kv_estimate_mb = 0;
  std::optional<uint32_t> moe_cpu_layers;
};

// Mapping, MoE and CPU-capacity arguments in launch order; may replace the value after "-c".
HostMemoryDecision decide_host_memory(const HostMemoryInputs& in, std::vector<std::string>& args,
                                      std::vector<std::string>& log);
// The micro-batch, appended later in the launch (after the cache-reuse argument).
void append_prefill_ubatch(const HostMemoryInputs& in, const HostMemoryDecision& d,
                           std::vector<std::string>& args, std::vector<std::string>& log);
// MB/s of reading up to 16 MiB of the file, timed on `clock`; nothing when it cannot be told.
std::optional<uint64_t> measure_storage_throughput(const std::string& path, const Clock& clock);

}  // namespace sivo::lanes
