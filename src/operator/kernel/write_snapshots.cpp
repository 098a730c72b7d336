#include "operator/kernel/write_snapshots.h"

#include <algorithm>
#include <optional>

#include "core/text.h"
#include "core/whole_file.h"
#include "operator/kernel/file_change.h"
#include "operator/tools/tool_executor.h"

namespace sivo::operator_::kernel {

namespace fs = std::filesystem;

std::optional<std::string> snapshot_text(const fs::path& path) {
  if (path.empty()) return std::nullopt;
  std::optional<std::string> text = read_whole_file(path);
  if (!text || !text::is_valid_utf8(*text)) return std::nullopt;
  return text;
}

std::vector<std::string> write_target_paths(std::string_view tool, const nlohmann::json& args) {
  if (!is_file_mutating_tool(tool) || tool == "delete_file") return {};
  return tool_call_target_paths(tool, args);
}

void emit_snapshot_changes(const std::vector<PreWriteSnapshot>& snapshots, RunEventSender* events) {
  for (const auto& snap : snapshots) {
    const std::optional<std::string> now = snapshot_text(snap.path);
    if (now && *now != snap.content) emit_file_change_event(events, snap.path, snap.content, *now);
  }
}

void emit_touched_file(const std::vector<PreWriteSnapshot>& snapshots, const std::string& path,
                       const fs::path& mapped, RunEventSender* events) {
  // A touched path the list holds relative is still the snapshot's file.
  if (std::ranges::any_of(
          snapshots, [&](const PreWriteSnapshot& s) { return s.path == path || s.path == mapped.string(); }))
    return;
  if (const std::optional<std::string> now = snapshot_text(mapped))
    emit_file_change_event(events, path, "", *now);
}

}  // namespace sivo::operator_::kernel
