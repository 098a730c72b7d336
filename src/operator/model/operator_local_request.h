// Preparing an operator call for a local lane: the prepared body that both local dialects start
// from (the OpenAI-compatible llama-server lane and Ollama's native chat). It names the local
// model, sets the thinking switch and instruction, the output limit and sampling values, adds the
// native tools for llama-server lanes, sizes the context window (num_ctx) from the prompt, the
// model's limit, the lane's real window and the context mode, and then compacts and fits the
// messages into that window.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/context_plan.h"
#include "context/gpu_memory.h"
#include "core/env.h"
#include "core/request_context.h"
#include "operator/model/operator_model_activity.h"
#include "providers/call_scope.h"
#include "tools/native_tool_catalogue.h"

namespace sivo::db {
class Database;
}
namespace sivo::context {
struct CascadeState;
}

namespace sivo::operator_ {

// What the preparation asks the node: its GPUs, the operator agent's context settings and a lane's
// real window. The plain one knows none of them.
class OperatorLocalSources {
 public:
  virtual ~OperatorLocalSources() = default;
  // The machine's GPUs (the GPU inventory); the plain one: none.
  virtual std::vector<context::GpuMemory> gpus() const { return {}; }
  // The context settings of the operator agent; none: "auto" without an override (the plain one).
  virtual std::optional<context::ContextSettings> operator_context_settings() const { return std::nullopt; }
  // The real window of the lane on a port (its /props n_ctx); none when unknown. Sources without
  // one (the plain one) leave the lane route to probe the lane when it keeps a window cache.
  virtual bool has_lane_window() const { return false; }
  virtual std::optional<uint32_t> lane_window(uint16_t /*port*/) const { return std::nullopt; }
};

// What the preparation reads besides the body.
struct OperatorLocalRequestServices {
  const Env& env;
  db::Database* db = nullptr;  // thinking level settings and the two "last model" settings
  const RequestContext* request = nullptr;
  providers::ProviderCallScope scope;
  OperatorModelActivity* activity = nullptr;  // receives the operator context window
  // The GPUs, the agent's context settings and the lane's window; none: the plain sources.
  std::shared_ptr<const OperatorLocalSources> sources;
  // The operator's tool permission rules for the native tool catalogue.
  tools::ToolPermissionCheck permitted;
  // The node's cascade compression state; none: each compression starts without a streak.
  context::CascadeState* cascade = nullptr;
};

struct PreparedLocalRequest {
  nlohmann::json body;
  context::ContextSettings settings;  // the mode after the body's words, normalised
  uint32_t prompt_tokens = 0;
  uint32_t max_out = 0;
  uint32_t num_ctx = 0;
};

// Limits of the output limit.
inline constexpr uint32_t kMinOutputTokens = 64;
inline constexpr uint32_t kMaxOutputTokens = 262144;

// The context settings of a call: the agent's (or "auto"), then the body's "context_mode" and
// "context_window_override"; an override turns "auto" into "manual".
context::ContextSettings operator_call_context_settings(const std::optional<context::ContextSettings>& agent,
                                                        const nlohmann::json& body);

// The window planned for the call when the body names none and a plan exists (`planned`):
// the override (or the plan) in "manual" mode, else the plan raised to what the prompt needs.
uint32_t planned_operator_window(const context::ContextSettings& settings, uint32_t planned,
                                 uint32_t prompt_tokens, uint32_t limit);
// The window without a plan or a body value: the model's limit for a llama-server lane, the
// prompt and 4,096 tokens of room for Ollama; raised to the plan when there is one; 8192..limit.
uint32_t default_operator_window(bool ollama, std::optional<uint32_t> planned, uint32_t prompt_tokens,
                                 uint32_t limit);

// The tools of a body for a lane whose template writes them into the prompt, fitted to a small
// window `num_ctx`: when they take more than a quarter of it, they are put in the lane's (OpenAI)
// form, each description is cut to its first sentence and the parameters' descriptions go. Every
// tool stays (what a run may do is not the window's to decide; an overflow answer still prunes to
// the core tools), except for a small model's request whose shortened tools still take more than
// the quarter: only the core tools go (a small model's 8K window held none of its requests with
// the whole catalogue, each refused by the engine). Their token estimate after the fit.
uint32_t fit_tools_to_window(std::string_view model, nlohmann::json& body, uint32_t num_ctx);

// The whole preparation. `spec` is the resolved model text; `ollama` the dialect of the call.
// Never fails: what cannot be read falls back to defaults, and a context that cannot be fitted is
// sent anyway (the lane's overflow answer is handled by the request).
PreparedLocalRequest prepare_local_operator_request(const OperatorLocalRequestServices& services,
                                                    std::string_view spec, std::string_view local_model,
                                                    bool ollama, const nlohmann::json& body,
                                                    uint16_t lane_port);

}  // namespace sivo::operator_
