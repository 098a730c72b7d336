// One turn's output budget and context preflight, and the request body the kernel sends. The
// output cap never leaves the request beyond the context budget: when the input and the wanted
// output do not fit, the cap is the budget minus the input, and never below 900 tokens.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace sivo::operator_::kernel {

struct BudgetInputs {
  uint32_t lane_context_length = 0;  // 0: the lane has not reported one
  bool has_primary_artifact = false;
  bool truncation_escalation = false;
  std::optional<uint64_t> turn_output_tokens;  // the environment's override
  uint64_t artifact_bytes = 0;
  uint64_t output_multiplier = 1;
  std::optional<uint64_t> runaway_cap;
  uint32_t input_tokens_est = 0;
};

struct TurnBudget {
  uint64_t output_base = 0;
  uint64_t requested_max_tokens = 0;
  uint64_t output_cap = 0;
  uint32_t context_budget = 0;
  uint64_t derived = 0;          // the artifact-derived (or set) limit, before the base bounds it
  bool derived_smaller = false;  // the artifact-derived limit was below the base
  bool runaway_tightened = false;
  bool capped = false;  // the preflight lowered the cap
};

TurnBudget compute_turn_budget(const BudgetInputs& in);

// The kernel's request body: model, messages, tools, tool_choice any, no stream at the wire
// level (the quiet stream is the call service's), think, max_tokens, options and the call
// service's control keys.
nlohmann::json kernel_request_body(const std::string& model, const nlohmann::json& transcript,
                                   const nlohmann::json& tools, bool think, uint64_t output_cap);

// A rough token estimate of the transcript and the tool list (bytes / 4, saturating).
uint32_t estimate_request_tokens(const nlohmann::json& transcript, const nlohmann::json& tools);

}  // namespace sivo::operator_::kernel
