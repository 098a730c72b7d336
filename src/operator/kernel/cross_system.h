// What a request that spans several of the assistant's own systems still owes before it may claim
// to be done: the read/status tools it asks for that the run never called.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace sivo::operator_::kernel {

// The tools the request asks for (a cross-system request only) that the transcript shows no
// answered call of (a tool_use block whose result is not an error), in the request's table order.
std::vector<std::string> uncalled_cross_system_tools(std::string_view model_goal,
                                                     const nlohmann::json& transcript);

// The refusal reason while those tools are owed.
std::string cross_system_owed_reason(const std::vector<std::string>& tools);

}  // namespace sivo::operator_::kernel
