// What a request that spans several of the assistant's own systems still owes before it may claim
// to be done: the read/status tools it asks for that the run never called.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "operator/run/run_context.h"

namespace sivo::operator_::kernel {

// The tools the request asks for (a cross-system request only) that the transcript shows no
// answered call of (a tool_use block whose result is not an error), in the request's table order.
std::vector<std::string> uncalled_cross_system_tools(std::string_view model_goal,
                                                     const nlohmann::json& transcript);

// The refusal reason while those tools are owed.
std::string cross_system_owed_reason(const std::vector<std::string>& tools);

// A cross-system request that asks for a receipt or note ("note", "receipt", "save", "write",
// "leave") is backed only when its receipt file (a requested file, else the first path the goal
// mentions, "~/" read against `home`) was written, under exactly that spelling, after the last
// call of the request's status tools: the refusal reason when it was not; none when the gate does
// not apply or passes. A run whose read says it changes no files requests no receipt file.
std::optional<std::string> receipt_not_backed(std::string_view model_goal, const nlohmann::json& transcript,
                                              std::string_view home, const RequestRead& read);

}  // namespace sivo::operator_::kernel
