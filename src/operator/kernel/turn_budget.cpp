#include "lanes/engine_body.h"
#include "operator/kernel/turn_budget.h"

#include <algorithm>
#include <limits>

namespace sivo::operator_::kernel {

using nlohmann::json;

namespace {

uint64_t saturating_mul(uint64_t a, uint64_t b) {
  if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a) return std::numeric_limits<uint64_t>::max();
  return a * b;
}

}  // namespace

TurnBudget compute_turn_budget(const BudgetInputs& in) {
  TurnBudget b;
  b.output_base = in.lane_context_length != 0                             ? in.lane_context_length
                  : (in.has_primary_artifact || in.truncation_escalation) ? 8000
                                                                          : 6000;
  if (in.turn_output_tokens && *in.turn_output_tokens == 0) {
    b.requested_max_tokens = b.output_base;
  } else {
    uint64_t derived = 0;
    if (in.turn_output_tokens) {
      derived = saturating_mul(*in.turn_output_tokens, in.output_multiplier);
    } else {
      const uint64_t s = in.artifact_bytes - in.artifact_bytes % 3;
      derived = saturating_mul(s >= 16385 ? s : 16384, in.output_multiplier);
    }
    b.derived = derived;
    b.derived_smaller = derived < b.output_base;
    b.requested_max_tokens = std::min(b.output_base, derived);
  }
  if (in.runaway_cap && *in.runaway_cap < b.requested_max_tokens) {
    b.requested_max_tokens = *in.runaway_cap;
    b.runaway_tightened = true;
  }
  b.context_budget = in.lane_context_length != 0
                         ? static_cast<uint32_t>(static_cast<uint64_t>(in.lane_context_length) * 92 / 100)
                         : 12800;
  const uint64_t wanted = static_cast<uint64_t>(in.input_tokens_est) + b.requested_max_tokens;
  if (wanted <= b.context_budget) {
    b.output_cap = b.requested_max_tokens;
    return b;
  }
  // Too big for the lane, with or without a primary artifact: the output takes what the input
  // leaves of the budget, and at least 900 tokens so a reply can still carry one tool call.
  const uint64_t room = b.context_budget > in.input_tokens_est ? b.context_budget - in.input_tokens_est : 0;
  b.output_cap = std::min(b.requested_max_tokens, std::max<uint64_t>(room, 900));
  b.capped = b.output_cap < b.requested_max_tokens;
  return b;
}

json kernel_request_body(const std::string& model, const json& transcript, const json& tools, bool think,
                         uint64_t output_cap) {
  json body = lanes::engine_chat_body(
      {.model = model, .messages = transcript, .stream = false, .max_tokens = output_cap});
  body["_model_fallback_attempt"] = true;
  body["tools"] = tools;
  body["tool_choice"] = {{"type", "any"}};
  body["think"] = think;
  body["options"] = {{"temperature", 0.3}, {"num_predict", output_cap}};
  body["_telemetry_quiet_stream"] = true;
  body["_stream_output_char_budget"] =
      output_cap >= (uint64_t{1} << 62) ? std::numeric_limits<uint64_t>::max() : output_cap * 4;
  return body;
}

uint32_t estimate_request_tokens(const json& transcript, const json& tools) {
  const uint64_t bytes = transcript.dump().size() + json{{"tools", tools}}.dump().size();
  return static_cast<uint32_t>(std::min<uint64_t>(bytes / 4, std::numeric_limits<uint32_t>::max()));
}

}  // namespace sivo::operator_::kernel
