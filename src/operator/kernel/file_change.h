// The panel's view of a file the operator wrote outside the tool executor (a page put back by the
// build's guard, and the like): one tool_result event carrying a short line diff of the change.
#pragma once

#include <string>
#include <string_view>

#include "operator/run/run_context.h"

namespace sivo::operator_::kernel {

// One hunk: the two header lines, up to three lines of context before, the removed lines ("- "),
// the added lines ("+ ") and up to three lines of context after.
std::string file_change_diff(std::string_view path, std::string_view before, std::string_view after);

// Sends {"type": "tool_result", "tool": "write_file" for a new file else "edit_file", "path",
// "result": {"path", "diff"}}; nothing when the new content is empty.
void emit_file_change_event(RunEventSender* events, std::string_view path, std::string_view before,
                            std::string_view after);

}  // namespace sivo::operator_::kernel
