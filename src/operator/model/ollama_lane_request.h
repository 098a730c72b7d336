// The operator call's request to an Ollama server's native chat API, with the retry ladder that
// engine needs: one short retry for an interrupted connection or an overloaded server, unloading
// the server's other models when it answers 500, switching to text-form tool calls when the model
// refuses native tools, and a text-mode second try when a reply comes back empty.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string_view>

#include "operator/model/operator_lane_services.h"
#include "operator/model/operator_model_call.h"

namespace sivo::operator_ {

// The instruction that teaches a model without native tools the text tool-call form.
std::string_view text_tool_instruction();
// Appends the instruction to a leading system message with text content (after a blank line), or
// inserts it as a new first system message when the first message is no system message.
void place_text_tool_instruction(nlohmann::json& body);

// The body Ollama receives, from a copy of the prepared body (flattened contents, demoted late
// system messages, Ollama's native chat shape).
nlohmann::json build_ollama_lane_body(const OperatorLaneServices& services, const nlohmann::json& prepared);

// The request on one port: Ollama's reply object with its message normalised, or none after
// recording the failure in `route.last_error`. Blocking.
std::optional<nlohmann::json> request_ollama_lane(OperatorLaneServices& services, OperatorCallRoute& route,
                                                  const nlohmann::json& prepared, uint16_t port);

}  // namespace sivo::operator_
