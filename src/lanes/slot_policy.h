// Parallel slots of a lane launch: how many fit the VRAM at a window, the user's asked count, the
// per-slot window and the value after "-c", and whether the slots share one KV pool.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lanes/context_policy.h"

namespace sivo::lanes {

uint32_t max_parallel_slots(uint32_t window, uint64_t model_mb, const std::vector<uint64_t>& budgets,
                            const std::vector<double>& weights, uint64_t kv_bytes_per_token);

struct SlotDecision {
  uint32_t slots = 1;
  uint32_t slot_window = 0;
  uint32_t ctx_value = 0;
  uint32_t fit_count = 1;
  bool kv_unified = false;
};

// `chat_slots` is the raw setting ("" when unset). Replaces the value after "-np" and appends
// "--kv-unified" in `args` when they apply; log lines go to `log`.
SlotDecision decide_slots(const ContextInputs& in, const ContextDecision& d, const std::string& chat_slots,
                          bool engine_has_kv_unified, std::vector<std::string>& args,
                          std::vector<std::string>& log);
// The per-slot window an argument list implies.
std::optional<uint32_t> per_slot_context_from_args(const std::vector<std::string>& args);

}  // namespace sivo::lanes
