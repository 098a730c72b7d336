// The execute phase's look at an edit's arguments before the call runs: a file changed on disk
// since the run last saw it is shown again instead of being edited blind; in a code task, the same
// content written again over a file the run wrote, and the same failed edit sent again, are answered
// with the file's real state instead of running. A refused call is not executed and does not count
// as a blocked call. Files are read only inside the run's worktree.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace sivo::operator_::execute {

// What the phase knows of the files it saw and wrote, per resolved path.
struct EditArgumentRecord {
  std::map<std::string, int64_t> read_times;     // whole seconds since the epoch; 0 when unknown
  std::map<std::string, uint64_t> hashes;        // of the content last seen
  std::set<std::string> written;                 // changed by a call of a code task
  std::map<std::string, uint32_t> failed_edits;  // "{tool}:{arguments}" -> failures
};

// The nine file-changing tools but delete_file.
bool is_content_write_tool(std::string_view tool);

// The file's modification time in whole seconds (0 when it cannot be read or lies before the
// epoch), stored as the moment the run last saw the file.
void record_file_read(EditArgumentRecord& record, const std::filesystem::path& path);

// "\n\nFor Rust module registration in this file, use one of these EXACT anchor lines …" with the
// file's top-level module lines, or "" when it has none.
std::string module_anchor_note(std::string_view content);

// The key of one edit call: the tool and its arguments as compact JSON with sorted keys.
std::string failed_edit_key(std::string_view tool, const nlohmann::json& args);

// Before a call runs. `path`: the call's "path" resolved inside the run's worktree (none: empty or
// outside it, so nothing is read). The refusal that answers in the call's place, or none.
std::optional<std::string> screen_edit_arguments(EditArgumentRecord& record, std::string_view tool,
                                                 const nlohmann::json& args,
                                                 const std::optional<std::filesystem::path>& path,
                                                 bool code_task);

// After a call ran. `changed`: it really changed a file; `grew`: the run's touched-file list grew
// during it. True when a changed file's content differs from the content the run saw before (the
// run made progress).
bool record_edit_outcome(EditArgumentRecord& record, std::string_view tool, const nlohmann::json& args,
                         const std::optional<std::filesystem::path>& path, std::string_view result,
                         bool changed, bool grew, bool code_task);

}  // namespace sivo::operator_::execute
