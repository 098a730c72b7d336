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
  if (!is_absolute_path(raw) || has_parent_dir_component(raw)) return std::nullopt;
  MappedPath mapped = map_path_into_worktree(raw, worktree);
  if (mapped.path == raw) return std::nullopt;
  args["path"] = std::move(mapped.path);
  return std::move(mapped.note);
}

nlohmann::json shown_batch_call_args(const nlohmann::json& args,
                                     const std::optional<WorktreeIsolation>& worktree) {
  if (!worktree || !args.is_object() || !args.contains("path") || !args["path"].is_string()) return args;
  const std::string raw = args["path"].get<std::string>();
  if (is_absolute_path(raw) || text::trim(raw).empty() || raw.starts_with('~') ||
      has_parent_dir_component(raw))
    return args;
  nlohmann::json shown = args;
  shown["path"] = map_path_into_worktree(raw, worktree).path;
  return shown;
}

}  // namespace sivo::operator_::execute
