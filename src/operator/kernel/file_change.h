// The panel's view of a file the operator wrote outside the tool executor (a page put back by the
// build's guard, and the like): one tool_result event carrying a short line diff of the change.
#pragma once

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/result.h"
#include "operator/pipeline_steps/step_callables.h"
#include "operator/run/run_context.h"

namespace sivo::operator_::kernel {

// One hunk: the two header lines, up to three lines of context before, the removed lines ("- "),
// the added lines ("+ ") and up to three lines of context after.
std::string file_change_diff(std::string_view path, std::string_view before, std::string_view after);

// The event of one file change: {"type": "tool_result", "tool": "write_file" when `before` is
// empty else "edit_file", "path", "result": {"path"}, "diff"}.
nlohmann::json file_change_event(std::string_view path, std::string_view before, std::string_view after);

// Sends file_change_event; nothing when the new content is empty.
void emit_file_change_event(RunEventSender* events, std::string_view path, std::string_view before,
                            std::string_view after);

// Writes a complete file without a tool loop, told to the panel like a write_file call: the call
// (its content left out, only its size), the parent folders made, the file replaced, the path
// added to the written files, and the result "OK - wrote N bytes to P [verified on disk: M bytes]"
// with phase "standalone_fast_path". The error text when the folder or the file cannot be written
// (no result event then).
Result<std::string> write_file_fast_path(const pipeline_steps::EventSink& emit,
                                         const std::filesystem::path& path, std::string_view content,
                                         RunList<std::string>* written_files);

}  // namespace sivo::operator_::kernel
