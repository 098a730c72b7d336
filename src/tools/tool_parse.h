// The tool-call parser: turns one model reply into the tool calls it holds. The accepted forms
// are tried in a fixed order (tool-call blocks, open segments, JSON fences, outer braces, bash
// fences and tags, call expressions and one-line commands, backticked commands in instruction
// lines, tool-code, bracket and tag blocks); the first form that yields a call decides.
#pragma once

#include <string_view>
#include <vector>

#include "tools/tool_call_recovery.h"

namespace sivo::tools {

// Pure and thread-safe; never fails. Text without a recognised call gives an empty list.
std::vector<ParsedToolCall> parse_tool_calls(std::string_view reply);

}  // namespace sivo::tools
