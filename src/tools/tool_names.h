// The names of the operator tools that model text may call. Until the tool executor's registry
// exists this folder carries its name column (registry order) so the tool-call parser can tell a
// registered name from a guess; the registry's owner replaces this list with a lookup into it.
#pragma once

#include <array>
#include <string_view>

namespace sivo::tools {

inline constexpr size_t kOperatorToolCount = 113;

// Every operator tool name, in registry order.
const std::array<std::string_view, kOperatorToolCount>& operator_tool_names();

// True when `name` equals a registered tool name byte for byte (case-sensitive).
bool is_registered_tool(std::string_view name);

}  // namespace sivo::tools
