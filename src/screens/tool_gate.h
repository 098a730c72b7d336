// The tool gate: a small local model that rewrites a malformed tool call into one that fits the
// documented tool shapes. It runs in its own engine lane on a loopback port, started by the node's
// lane supervisor on first need (one start for concurrent first callers, the per-launch key, the
// child stopped with the node) and left running. The gate only proposes: every failure gives no
// answer, and the executor goes on with the call as it came.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/env.h"
#include "core/http_client.h"
#include "lanes/aux_lanes.h"

namespace sivo::lanes {
class LaneSupervisor;
class LaneApiKeys;
}  // namespace sivo::lanes

namespace sivo::screens {

// One catalogue entry per schema with a text `name`, in list order: {"description", "name",
// "parameters": {property: {"required", "type"}}}, the properties in ascending name order, a
// property without a text `type` listed as "string".
nlohmann::json summarize_tool_schemas(const nlohmann::json& schemas);

// The catalogue a gate prompt carries: the summaries of `schemas`, each description cut to its
// first sentence (at most 160 bytes, whole characters), so that a prompt with a call fits the gate
// lane's 2048-token context.
nlohmann::json gate_catalogue_of(const nlohmann::json& schemas);

// SIVO_TOOL_GATE_DISABLE is "1", "true" or "yes": the gate is never asked.
bool tool_gate_disabled(const Env& env);

struct ToolGateServices {
  HttpClient& http;
  lanes::LaneSupervisor* lanes = nullptr;    // starts the lane; none: no gate
  const lanes::LaneApiKeys* keys = nullptr;  // the node's lane keys
  uint16_t port = lanes::kToolGateLanePort;
  // How long one completion may take.
  std::chrono::milliseconds completion_limit{8000};
  // Members merged over the completion request. Empty in the node; a test holds the tiny
  // stand-in model's answers to a grammar with it.
  nlohmann::json request_extra = nlohmann::json::object();
};

// The gate's trimmed answer to the prompt, or none (no model file or engine, no healthy lane
// within its start-up wait, a failed or timed-out request, a reply without text). Blocking.
std::optional<std::string> ask_tool_gate(ToolGateServices& services, const std::string& prompt);

}  // namespace sivo::screens
