#include "operator/kernel/write_snapshots.h"

#include <algorithm>
#include <optional>

#include "core/text.h"
#include "core/whole_file.h"
#include "operator/kernel/file_change.h"
#include "operator/tools/tool_executor.h"

namespace sivo::operator_::kernel {

namespace {

namespace fs = std::filesystem;

// The file's whole text; none when it cannot be read or is not UTF-8 text.
std::optional<std::string> read_text(const fs::path& path) {
  if (path.empty()) return std::nullopt;
  std::optional<std::string> text = read_whole_file(path);
  if (!text || !text::is_valid_utf8(*text)) return std::nullopt;
  return text;
}

}  // namespace

std::vector<PreWriteSnapshot> snapshot_files_before_write(
    std::string_view tool, const nlohmann::json& args,
    const std::function<fs::path(const std::string&)>& map_path) {
  std::vector<PreWriteSnapshot> out;
  if (!is_file_mutating_tool(tool) || tool == "delete_file") return out;
  for (const auto& raw : tool_call_target_paths(tool, args)) {
    const fs::path mapped = map_path ? map_path(raw) : fs::path(raw);
    out.push_back({mapped.string(), read_text(mapped).value_or("")});
  }
  return out;
}

void emit_changed_file_events(const std::vector<PreWriteSnapshot>& snapshots,
                              const std::vector<std::string>& touched, RunEventSender* events, size_t start,
                              const std::function<fs::path(const std::string&)>& map_path) {
  for (const auto& snap : snapshots) {
    const std::optional<std::string> now = read_text(snap.path);
    if (now && *now != snap.content) emit_file_change_event(events, snap.path, snap.content, *now);
  }
  for (size_t i = start; i < touched.size(); ++i) {
    const std::string& path = touched[i];
    const fs::path mapped = map_path ? map_path(path) : fs::path(path);
    // A touched path the list holds relative is still the snapshot's file.
    if (std::ranges::any_of(snapshots, [&](const PreWriteSnapshot& s) {
          return s.path == path || s.path == mapped.string();
        }))
      continue;
    if (const std::optional<std::string> now = read_text(mapped))
      emit_file_change_event(events, path, "", *now);
  }
}

}  // namespace sivo::operator_::kernel
