// The chat context window the models page shows for the active model: the chat's context
// settings, the VRAM budget, and the decision of how large a window the model may use, wants and
// gets, with a label of where the backend's window was learned. The live facts (the main lane's
// /slots and /props answers, its launch arguments) are gathered by the caller and passed in, so
// the decision itself is pure. What the chat turn plans with is decided by the context fitting of
// the lanes; this is the reading of it that the page needs, from the facts the lanes have.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lanes/gpu_inventory.h"

namespace sivo::api::models {

inline constexpr uint32_t kMinContextWindow = 2048;
inline constexpr uint32_t kMaxContextWindow = 1048576;

struct ChatContextSettings {
  std::string mode = "adaptive";            // `chat_context_mode` as stored when not blank
  std::optional<uint32_t> window_override;  // `chat_context_window_override` when it reads >= 2048
};

// From the raw settings rows (nothing when a row is absent).
ChatContextSettings chat_context_settings_from(const std::optional<std::string>& mode,
                                               const std::optional<std::string>& window_override);

// "max" or "manual" (trimmed, lower-cased), anything else "auto".
std::string normalize_context_mode(std::string_view mode);

// The VRAM budget in MB: the free memory of all GPUs, less 1024 when the sum exceeds the largest
// single free amount by 4096 or more; 8192 when no GPU reports any memory.
uint64_t usable_vram_mb(const std::vector<lanes::GpuInventoryEntry>& gpus);

// n_ctx of a /props document: "/default_generation_settings/n_ctx" when it is an unsigned number
// (0 there means not found), else a top-level unsigned "n_ctx"; saturated to 32 bits.
std::optional<uint32_t> props_n_ctx(const nlohmann::json& props);

// A model served by a llama-server lane: a .gguf name (any case), "llama-server/...", or a name
// with neither "/" nor ":".
bool is_llama_server_model(std::string_view model);

struct DetectedWindow {
  std::string source;  // "llama-server-slots", "llama-server-props", "llama-server-launch-args"
  uint32_t window = 0;
};

struct ContextWindowFacts {
  // The first llama-server source that answered, for a llama-server model.
  std::optional<DetectedWindow> llama_server;
  std::optional<std::string> yarn_context_tokens;               // the setting row
  std::optional<std::string> long_context_acceleration_window;  // the setting row
};

struct ContextWindowDecision {
  std::string source;
  std::optional<uint32_t> backend_window;
  std::optional<uint32_t> adaptive_num_ctx;
  uint32_t theoretical = 0;
  uint32_t desired = 0;
  uint32_t context_window = 0;
  uint32_t zero_prompt_plan = 0;  // the window for an empty prompt
};

ContextWindowDecision decide_model_context_window(std::string_view model, const ChatContextSettings& settings,
                                                  const ContextWindowFacts& facts);

}  // namespace sivo::api::models
