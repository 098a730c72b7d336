// The operator call's request to an OpenAI-compatible llama-server lane: the body the lane
// receives (flattened contents, demoted late system messages, function-form tools, OpenAI tool
// choices), the request-level JSON-schema variant that forces one tool call for lanes started
// without template support for tools, the send with one wait for an interrupted lane, and the
// one-shot repairs after a bad answer (re-fit after a context overflow, the JSON-schema grammar
// after a tools refusal, a retry without thinking after a reasoning-only answer).
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string_view>
#include <utility>

#include "operator/model/operator_lane_services.h"
#include "operator/model/operator_model_call.h"

namespace sivo::operator_ {

// The native body from a copy of the prepared body (logs the demotion and stripped-tools lines).
nlohmann::json build_lane_native_body(const nlohmann::json& prepared);
// True when a native body asks for a tool call: it offers tools and its choice is "required" or
// names a function.
bool native_body_requires_tool_call(const nlohmann::json& native);
// For a lane that runs the node's ChatML tool template: a body that requires a tool call gets the
// opening of one as the assistant turn the engine continues, one call a turn and a stop where the
// call closes. The template's
// grammar alone lets a reply begin with any text before its call, which a small model fills with
// prose until its allowance ends; continued from the opening, the grammar holds the reply to a call
// from its first token. False (the body unchanged) for a body that requires no call or already ends
// with an assistant turn.
bool open_required_tool_call(nlohmann::json& native);
// The JSON-schema body of a native body that offers tools; none without tools or with the tool
// choice "none".
std::optional<nlohmann::json> build_lane_json_schema_body(const nlohmann::json& native);
// For a native body that requires a call: the same body (its tools still listed by the lane's
// template) with the JSON schema of one call of its tools, which the engine turns into the grammar
// its reply is held to from its first token, so a call's arguments have the schema's names and
// types; none for a body that requires no call. The reply is the call as JSON content.
std::optional<nlohmann::json> build_lane_held_call_body(const nlohmann::json& native);
// SIVO_LLAMA_JSON_SCHEMA_TOOLS: "1", "true", "yes", "always" or "first" send the JSON-schema body
// first.
bool json_schema_tools_first(const Env& env);

// (n_ctx, the real prompt tokens) named by a lane's context-overflow answer; n_ctx 8192 when the
// answer names none.
std::pair<uint32_t, std::optional<uint32_t>> parse_context_overflow(std::string_view body);
// True for an answer refusing native tools because the lane runs without --jinja.
bool is_jinja_tools_refusal(std::string_view lower_body);

// The request on one port: a reply value, or none after recording the failure (if any) in
// `route.last_error`. Blocking.
std::optional<nlohmann::json> request_openai_lane(OperatorLaneServices& services, OperatorCallRoute& route,
                                                  const nlohmann::json& prepared, uint16_t port);

}  // namespace sivo::operator_
