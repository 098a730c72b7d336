#include "operator/execute/read_only_batch.h"

#include <algorithm>

#include "core/text.h"
#include "operator/text/path_forms.h"
#include "operator/text/tool_names.h"
#include "operator/tools/file_tool_paths.h"
#include "operator/tools/operator_paths.h"

namespace sivo::operator_::execute {

bool is_read_only_batch(const std::vector<std::string>& tools) {
  return !tools.empty() && std::ranges::all_of(tools, [](const std::string& name) {
    return name != "bash" && is_read_only_tool(name);
  });
}

std::optional<std::string> map_batch_call_path(nlohmann::json& args,
                                               const std::optional<WorktreeIsolation>& worktree) {
  if (!worktree || !args.is_object() || !args.contains("path") || !args["path"].is_string())
    return std::nullopt;
  const std::string raw = args["path"].get<std::string>();
  if (text::trim(raw).empty() || raw.starts_with('~') || has_parent_dir_component(raw)) return std::nullopt;
  MappedPath mapped = map_path_into_worktree(raw, worktree);
  if (mapped.path == raw) return std::nullopt;
  args["path"] = std::move(mapped.path);
  // A relative path named the worktree's file already: its result needs no note of the move.
  if (!is_absolute_path(raw)) return std::nullopt;
  return std::move(mapped.note);
}

}  // namespace sivo::operator_::execute
