// Tool names read by more than one part of the operator.
#pragma once

#include <string_view>

namespace sivo::operator_ {

// The tools that only read (files, the web, models, the screen, git's history): a research phase
// may call them, and a call of one changes nothing.
bool is_read_only_tool(std::string_view tool);

}  // namespace sivo::operator_
