// What a file-writing or shell call of a run with a primary artifact really touches: relative
// file paths are anchored in the artifact's project folder and shell commands run inside it; and
// whether a write is a side file (notes, scratch output) that nobody asked for. All of them are
// total: a missing or non-string argument counts as empty and a file-system question that fails
// counts as "no".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "operator/tools/tool_executor.h"

namespace sivo::operator_ {

// The run's project folder for its primary artifact: the artifact's folder, or the one above it
// for a page index inside a web-page folder ("public", "static", "client", "frontend", "web",
// "www", "dist") or inside any folder whose name has an extension. None without an artifact or
// when the artifact has no folder.
std::optional<std::string> primary_output_folder(const std::optional<std::string>& primary_artifact);

// The call as it will run: a `bash` command is put behind a change into the project folder (unless
// it already names that folder), and a relative `path` of the file tools is joined to it when the
// folder exists; a placeholder path of `list_files` lists the project folder.
ToolCall prepare_tool_call(ToolCall call, const std::optional<std::string>& primary_artifact);

// True when a run with a primary artifact writes a file other than the artifact that the request
// does not name and that is no deliverable: no extension, a notes extension, or one that is not
// a deliverable type. `request`: the goal after its heading, as the run cleaned it (the kernel's).
bool is_junk_side_file_write(const ToolCall& prepared, const std::optional<std::string>& primary_artifact,
                             std::string_view request);

}  // namespace sivo::operator_
