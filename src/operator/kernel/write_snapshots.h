// The panel's view of what a tool call really changed, without trusting the tool to say so: the
// caller of the tool executor snapshots each file a file-changing call is about to write, runs the
// call, then sends one file-change event (with its line diff) per file whose text changed, and one
// for each file the run's touched-file list gained during the call.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "operator/run/run_context.h"

namespace sivo::operator_::kernel {

// One file as it was before the call: the path mapped into the run's worktree, and its whole
// text ("" when the file does not exist or is not text).
struct PreWriteSnapshot {
  std::string path;
  std::string content;
};

// The call's target paths mapped by `map_path` (a path it refuses maps to ""), read before the call;
// nothing for a tool that does not write files, or for delete_file.
std::vector<PreWriteSnapshot> snapshot_files_before_write(
    std::string_view tool, const nlohmann::json& args,
    const std::function<std::filesystem::path(const std::string&)>& map_path);

// After the call: an event for each snapshot whose file now reads differently, then for each
// touched path from `start` on that no snapshot holds, announced as a new file. Unreadable files,
// and files left empty, send nothing. `map_path` reads a touched path the list holds relative.
void emit_changed_file_events(const std::vector<PreWriteSnapshot>& snapshots,
                              const std::vector<std::string>& touched, RunEventSender* events, size_t start,
                              const std::function<std::filesystem::path(const std::string&)>& map_path);

}  // namespace sivo::operator_::kernel
