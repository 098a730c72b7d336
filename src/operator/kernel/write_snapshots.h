// The panel's view of what a tool call really changed, without trusting the tool to say so: the
// caller of the tool executor snapshots each file a file-changing call is about to write, runs the
// call, then sends one file-change event (with its line diff) per file whose text changed, and one
// for each file the run's touched-file list gained during the call.
#pragma once

#include <cstddef>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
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

// The paths a call is about to write, as it names them; none for a tool that does not write
// files, or for delete_file.
std::vector<std::string> write_target_paths(std::string_view tool, const nlohmann::json& args);
// A file's whole text; none when it cannot be read (an empty path among them) or is not UTF-8 text.
std::optional<std::string> snapshot_text(const std::filesystem::path& path);
// An event for each snapshot whose file now reads differently.
void emit_snapshot_changes(const std::vector<PreWriteSnapshot>& snapshots, RunEventSender* events);
// A touched path (`mapped` as it reads) that no snapshot holds, announced as a new file.
void emit_touched_file(const std::vector<PreWriteSnapshot>& snapshots, const std::string& path,
                       const std::filesystem::path& mapped, RunEventSender* events);

// The call's target paths mapped by `map_path` (a path it refuses maps to ""), read before the call;
// nothing for a tool that does not write files, or for delete_file.
template <class MapPath>
std::vector<PreWriteSnapshot> snapshot_files_before_write(std::string_view tool, const nlohmann::json& args,
                                                          const MapPath& map_path) {
  std::vector<PreWriteSnapshot> out;
  for (const std::string& raw : write_target_paths(tool, args)) {
    const std::filesystem::path mapped = map_path(raw);
    out.push_back({mapped.string(), snapshot_text(mapped).value_or("")});
  }
  return out;
}

// After the call: an event for each snapshot whose file now reads differently, then for each
// touched path from `start` on that no snapshot holds, announced as a new file. Unreadable files,
// and files left empty, send nothing. `map_path` reads a touched path the list holds relative.
template <class MapPath>
void emit_changed_file_events(const std::vector<PreWriteSnapshot>& snapshots,
                              const std::vector<std::string>& touched, RunEventSender* events, size_t start,
                              const MapPath& map_path) {
  emit_snapshot_changes(snapshots, events);
  for (size_t i = start; i < touched.size(); ++i)
    emit_touched_file(snapshots, touched[i], map_path(touched[i]), events);
}

}  // namespace sivo::operator_::kernel
