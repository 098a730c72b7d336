// The failure and recovery marks of tool results, read line by line: the execute phase's test of
// whether a call failed and whether a later result cleared that failure.
#pragma once

#include <string_view>

namespace sivo::operator_::execute {

// A line of a tool result reports a failure: it starts with "✗" or "BLOCKED:", or with a bracketed
// name of letters, digits, "_" and "-" followed by "✗", "ERROR:", "TIMEOUT" or "BLOCKED:".
bool has_failure_lines(std::string_view text);
// A line says an earlier failure cleared: it starts with "local verifier passed", or with "[auto-"
// and a name of lower-case letters, digits and "-" up to "]" followed by "✓".
bool shows_failure_recovery(std::string_view text);

}  // namespace sivo::operator_::execute
