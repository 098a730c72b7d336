// Window planning for models that the system runs itself: how large a window a local model may
// use on this machine, the plan of a window a lane reported, the token estimate of a message list
// and whether a conversation has filled its plan.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "context/context_plan.h"
#include "context/gpu_memory.h"

namespace sivo::context {

// Above this share of the input allowance a conversation is compacted.
inline constexpr float kCompactionRatio = 0.8f;

// The window for a local model spec ("ollama/…", "llama-server/…" or a bare name): the window of
// the caller's context settings, held under what the free VRAM leaves and to 2048..1048576. None
// for remote specs, ".gguf" file names, empty names and models whose VRAM window is unknown
// (mixture-of-experts).
std::optional<uint32_t> planned_local_window(std::string_view spec, const std::vector<GpuMemory>& gpus,
                                             uint32_t prompt_tokens, const ContextSettings& settings);

// The plan of a known window (not raised to a minimum): nothing used yet, the window's reply
// reserve and safety margin.
ContextPlan context_plan_for_window(uint32_t window);

// The token estimate of a message list (a JSON array of messages; anything else counts 0), summed
// up to the 32-bit maximum.
uint32_t estimate_messages_tokens(std::string_view model, const nlohmann::json& messages);

// (usage ratio above 0.8, the usage ratio).
std::pair<bool, float> plan_needs_compaction(const ContextPlan& plan);

}  // namespace sivo::context
