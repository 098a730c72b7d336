// KV cache types of a lane launch: the byte weight of each type, the automatic policy over window,
// memory budget and model kind, the user's fixed choice, and the launch decision with its
// arguments (-ctk/-ctv and the flash attention a quantised cache needs).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sivo::lanes {

struct KvCachePlan {
  std::string recommended;
  std::string k_type;
  std::string v_type;
  std::string profile;
  std::string reason;
  float savings = 1.0f;
  bool asymmetric = false;
  bool verifier = false;
};

uint32_t kv_type_units(std::string_view type);
uint64_t kv_bytes_per_token(uint64_t q8_pair_bytes, std::string_view k_type, std::string_view v_type);
float kv_savings_ratio(std::string_view k_type, std::string_view v_type);
std::string recommended_kv_cache_type(uint32_t window, uint64_t budget_mb);
// The one-million window's budget threshold comes from the model's catalogue size figure (its
// catalogue profile, else the profile its name gives).
KvCachePlan choose_auto_kv_cache(std::string_view model_name, uint32_t window, uint64_t budget_mb,
                                 uint8_t workload);
KvCachePlan fixed_kv_cache_plan(std::string_view type, std::string_view reason);
bool is_known_kv_type(std::string_view lower_type);
// The number of values a cache type stores per block: 32 for the quantised types, 1 for f32, f16
// and bf16.
uint32_t kv_type_block_size(std::string_view type);
// A quantised cache holds whole blocks per head: the head size must be a multiple of the block.
// An unknown head size suits every type.
bool kv_type_suits_head(std::string_view type, std::optional<uint64_t> head_size);

struct KvLaunchInputs {
  std::string setting;  // kv_cache_type, raw ("" when unset)
  std::string model_name;
  uint64_t model_mb = 0;
  uint32_t slot_window = 0;
  bool has_gpu_idx = false;
  uint64_t total_mem_mb = 0;
  uint64_t budget_mb = 0;  // M
  std::optional<std::string> profile_kv_type;
  // The model's key and value head sizes from its file, when known.
  std::optional<uint64_t> head_key, head_value;
};
// The plan, with its arguments appended to `args` and its log lines to `log`.
KvCachePlan decide_launch_kv_cache(const KvLaunchInputs& in, std::vector<std::string>& args,
                                   std::vector<std::string>& log);

}  // namespace sivo::lanes
