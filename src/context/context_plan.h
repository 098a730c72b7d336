// Context windows of model calls: the VRAM a GPU list leaves for context, the window a model gets
// from that VRAM, its context limit, the window by the caller's context mode, and the
// `ContextPlan` with its reply reserve, safety margin and input allowance. All pure; none fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/gpu_memory.h"

namespace sivo::context {

inline constexpr uint32_t kMinContextWindow = 2048;
inline constexpr uint32_t kMaxContextWindow = 1048576;

// The caller's wish for one agent or for the chat.
struct ContextSettings {
  std::string context_mode;  // "max", "manual", anything else reads as "auto"
  std::optional<uint32_t> context_window_override;
};

struct ContextPlan {
  uint32_t window_tokens = 0;
  uint32_t used_tokens = 0;  // filled in by the caller once the messages are counted
  uint32_t reply_reserve_tokens = 0;
  float safety_margin = 0;

  // window − reserve − ⌊window × margin⌋, each step stopping at 0.
  uint32_t input_allowance() const;
  // used ÷ input allowance; 1.0 when the allowance is 0.
  float usage_ratio() const;
};

// Tokens kept for the reply of a window.
uint32_t reply_reserve_for_window(uint32_t window);
// 0.15 below 65536 tokens, 0.12 from there up.
float safety_margin_for_window(uint32_t window);

// Free memory of all GPUs, less 1024 MB when it is spread over several cards; 8192 when no entry
// reports memory.
uint64_t usable_vram_mb(const std::vector<GpuMemory>& gpus);
// The window that `vram_mb` leaves once the weights are loaded; 0 for mixture-of-experts models
// (the caller falls back to their largest context). `name` is matched as given.
uint32_t context_from_vram(std::string_view name, uint64_t vram_mb);
// The window for a model on this machine: VRAM-sized for locally served models, the model's
// largest context for remote ones.
uint32_t vram_context_window(std::string_view name, const std::vector<GpuMemory>& gpus);
// `limit` held under `cap` and 1048576, lowered further by a non-zero override; at least 2048.
uint32_t cap_context_limit(uint32_t limit, std::optional<uint32_t> override_window, uint32_t cap);
// The model's context limit (its catalogue or size-tag limit, 131072 for remote models) through
// cap_context_limit.
uint32_t model_context_limit(std::optional<uint32_t> override_window, std::string_view name, uint32_t cap);
uint32_t auto_context_window(std::string_view name, uint32_t prompt_tokens, uint32_t limit);
uint32_t resolve_context_window(std::string_view name, const std::vector<GpuMemory>& gpus,
                                uint32_t prompt_tokens, const ContextSettings& settings);

ContextPlan make_context_plan(std::string_view name, const std::vector<GpuMemory>& gpus,
                              uint32_t prompt_tokens, const ContextSettings& settings);
ContextPlan make_vram_context_plan(std::string_view name, const std::vector<GpuMemory>& gpus);
// Moves the plan to the window a running server reported (at least 2048); used tokens are kept.
void replan_context_window(ContextPlan& plan, uint32_t window);

}  // namespace sivo::context
