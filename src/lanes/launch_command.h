// The launch command of a lane: from the request, the settings, the machine and the model, the
// engine's argument list in its fixed order (context window, slots, KV cache, memory, optional
// features, our loopback safety flags), its environment additions and the figures the launch
// reports. Pure: every fact it needs is passed in, so every machine can be described in a test.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lanes/context_policy.h"
#include "lanes/engine_flags.h"
#include "lanes/gpu_selection.h"
#include "lanes/host_memory_policy.h"
#include "lanes/kv_cache_policy.h"
#include "lanes/safety_profile.h"
#include "lanes/slot_policy.h"

namespace sivo::lanes {

struct LaneLaunchRequest {
  std::string lane_name;
  std::string model;
  std::optional<uint32_t> gpu_idx;
  int32_t n_gpu_layers = 0;
  uint32_t n_ctx = 0;
  uint16_t port = 0;
  bool flash_attn = false;
  std::optional<std::string> tensor_split;
  std::optional<std::vector<uint32_t>> visible_gpu_indices;
  std::optional<uint32_t> main_gpu;
};

// The settings rows (user 1) the launch reads; nothing when a row is absent.
struct LaunchSettings {
  std::optional<std::string> yarn_context_tokens, chat_context_window_override, chat_context_mode, agents,
      kv_cache_type, chat_slots, long_context_cache_reuse_tokens, ngram_speculative_decoding,
      inference_limits, prefill_ubatch_tokens;
};

struct LaunchFacts {
  std::string executable;
  std::string model_path;
  uint64_t model_mb = 1;
  uint64_t kv_q8_pair = 0;
  std::vector<GpuInfo> gpus;
  HostFigures host;
  std::optional<uint64_t> storage_mb_s;
  std::optional<LlamaLaunchSafetyProfile> profile;
  FlagProbe supports;
  std::string engine_log_path;
  std::optional<std::string> slot_save_path;
  std::optional<std::string> mmproj_path;
  std::string api_key;
  // Preferred over the key itself on the command line, which every local user can read in /proc.
  std::optional<std::string> api_key_file;
  std::optional<uint32_t> catalogue_native;
  // The model's attention head sizes (key, value) from its file, when known.
  std::optional<uint64_t> head_key, head_value;
  // The chat template file the lane runs with instead of the model's own (one that can show tools).
  std::optional<std::string> chat_template_file;
};

struct LaunchCommand {
  std::vector<std::string> args;  // without the executable
  std::map<std::string, std::string> env;
  std::optional<std::string> working_dir;
  bool uses_gpu = false;
  bool split = false;
  uint64_t budget_mb = 0;
  ContextDecision context;
  SlotDecision slots;
  KvCachePlan kv;
  HostMemoryDecision host;
  uint32_t context_tokens = 0;
  uint32_t fit_context_tokens = 0;
  bool adaptive_context = false;
  std::vector<std::string> log;
};

bool is_operator_lane(std::string_view lane_name);
std::optional<uint32_t> agent_context_window_override(const std::optional<std::string>& agents,
                                                      std::string_view id);
std::optional<std::string> agent_context_mode(const std::optional<std::string>& agents, std::string_view id);
std::optional<uint32_t> lane_context_window_override(const LaunchSettings& s, std::string_view lane_name);
std::string resolve_context_mode(const LaunchSettings& s, bool operator_lane);
std::string planning_kv_type(const LaunchSettings& s);
// The lane's memory budget in MiB (0 without a GPU index), at least 1024 with one.
uint64_t vram_budget_mb(const LaneLaunchRequest& r, const std::vector<GpuInfo>& gpus);
std::string shell_quote_arg(std::string_view arg);
uint32_t startup_grace_secs(uint64_t model_bytes, bool split);

LaunchCommand build_launch_command(const LaneLaunchRequest& r, const LaunchSettings& s, const LaunchFacts& f);

}  // namespace sivo::lanes
