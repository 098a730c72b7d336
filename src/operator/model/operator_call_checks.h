// The small decisions the operator's local-lane requests take after a request fails or a reply
// arrives (was the lane interrupted, which phase failed, is a reply message empty, what do the
// tool fields of a request cost), and the last-resort fit that drops old turns of a message list
// until the prompt fits the window. None of them fails.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string_view>

#include "context/context_budget.h"
#include "context/context_plan.h"
#include "context/token_estimate.h"
#include "core/http_client.h"

namespace sivo::operator_ {

// A time-out, a connection failure or a failure while sending the request: the lane itself went
// away. Errors of the answer's status, body or decoding are not.
bool is_lane_interruption(const HttpError& error);
// "request timeout", "connection failure" or "request transport failure".
std::string_view transport_failure_phase(const HttpError& error);

// The message as normalize_reply_message returns it; none without a message.
std::optional<nlohmann::json> normalize_optional_reply(const std::optional<nlohmann::json>& message);
// True when `content` is missing, is not a text, or is blank.
bool message_content_empty(const nlohmann::json& message);

// The token estimate of the request's "tools", "tool_choice", "functions", "function_call" and
// "response_format" members (those it has).
uint32_t estimate_tool_field_tokens(std::string_view model, const nlohmann::json& request);

// The same window accounting under the names the lanes' fitting code uses.
context::ContextBudget to_context_budget(const context::ContextPlan& plan);

// Readies a message list for a local lane's chat template: content given as parts, or holding
// template tokens ("<|"), becomes plain text, and every system message after the first becomes
// a user message marked "[system note] ". Returns how many system messages were demoted.
size_t normalize_lane_messages(nlohmann::json& messages);

// The body as it goes on the wire: the members whose names start with "_" are the call's own
// control keys and are left out.
nlohmann::json without_private_keys(const nlohmann::json& body);

// Drops old turns until the messages fit the plan's content budget (with some slack under it, at
// most 4,096 tokens). `plan.used_tokens` always ends as the final estimate. True when turns were
// dropped; a list that still does not fit is logged and left as short as it could be made.
bool force_fit_messages(std::string_view model, context::MessageList& messages, context::ContextPlan& plan);

}  // namespace sivo::operator_
