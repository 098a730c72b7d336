#include "operator/tools/operator_paths.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "core/confined_path.h"
#include "core/hash.h"
#include "core/log.h"
#include "core/text.h"
#include "operator/text/request/aims.h"
#include "operator/tools/file_tool_paths.h"

namespace sivo::operator_ {
namespace {

namespace fs = std::filesystem;

bool inside(const fs::path& root, const fs::path& path) {
  return !root.empty() && path_is_inside(root.lexically_normal(), path.lexically_normal());
}

std::string blocked_in(std::string_view folder) {
  return join_path_native_separator(folder, kBlockedTraversalName);
}

// Inside a temporary folder: the part below the first folder under it (an earlier run's
// workspace), else none.
std::optional<fs::path> below_temp_workspace(const fs::path& temp, const fs::path& path) {
  if (!inside(temp, path)) return std::nullopt;
  const fs::path rel = path.lexically_normal().lexically_relative(temp.lexically_normal());
  auto it = rel.begin();
  if (it == rel.end()) return std::nullopt;
  fs::path rest;
  for (++it; it != rel.end(); ++it) rest /= *it;
  if (rest.empty()) return std::nullopt;
  return rest;
}

bool under_own_source(fs::path path) {
  while (true) {
    if (is_app_source_root(path)) return true;
    if (!path.has_parent_path() || path.parent_path() == path) return false;
    path = path.parent_path();
  }
}

}  // namespace

std::string strip_temp_workspace_prefixes(std::string_view text_in) {
  std::string text(text_in);
  for (std::string_view prefix : {"/tmp/sivo-code-task-", "/tmp/sivo-artifacts-"}) {
    while (true) {
      const size_t at = text.find(prefix);
      if (at == std::string::npos) break;
      const size_t slash = text.find('/', at + prefix.size());
      if (slash == std::string::npos) break;
      text.erase(at, slash - at + 1);
    }
  }
  return text;
}

std::string request_workspace_name(std::string_view request) {
  std::string bytes(request);
  bytes.push_back(static_cast<char>(0xFF));
  return fmt::format("sivo-code-task-{:016x}", hash::siphash13_zero_key(bytes));
}

std::optional<fs::path> choose_run_workspace(const ProjectContext& project) {
  if (!project.project_folder) return std::nullopt;
  if (project.temp_root.empty() || !is_app_source_root(*project.project_folder) ||
      request_aims_at_own_source(project.request, project.read)) {
    return project.project_folder;
  }
  // This program's own source is never the workspace of a request that is not about it.
  const fs::path workspace = project.temp_root / request_workspace_name(project.request);
  std::error_code ec;
  fs::create_directories(workspace, ec);
  log::out(
      fmt::format("[SandboxDbg] with_fallback ctx_len={} -> {}", project.request.size(), workspace.string()));
  return workspace;
}

MappedPath map_path_into_worktree(std::string_view path, const std::optional<WorktreeIsolation>& worktree) {
  if (!worktree) return {std::string(path), std::nullopt};
  const std::string working = worktree->folder.string();
  if (has_parent_dir_component(path)) {
    const std::string result = blocked_in(working);
    return {result, fmt::format("WORKTREE PATH BLOCKED: refused path traversal {}; using {}", path, result)};
  }
  if (is_absolute_path(path)) {
    const fs::path p(path);
    if (!inside(worktree->source_folder, p)) return {std::string(path), std::nullopt};
    const std::string rel =
        p.lexically_normal().lexically_relative(worktree->source_folder.lexically_normal()).string();
    const std::string result = rel == "." ? working : join_path_native_separator(working, rel);
    if (result == path) return {result, std::nullopt};
    return {result, fmt::format("WORKTREE REMAP: {} -> {}", path, result)};
  }
  const std::string_view trimmed = text::trim(path);
  if (trimmed.empty()) return {std::string(path), std::nullopt};
  const std::string result = join_path_native_separator(working, trimmed);
  return {result, fmt::format("WORKTREE REMAP: {} -> {}", path, result)};
}

std::pair<std::string_view, std::string_view> split_path_note(std::string_view result) {
  const size_t end = result.find('\n');
  if (end == std::string_view::npos) return {{}, result};
  const std::string_view first = result.substr(0, end);
  for (const std::string_view prefix :
       {"WORKTREE REMAP: ", "WORKTREE PATH BLOCKED: ", "PROJECT REMAP: ", "PROJECT PATH BLOCKED: "})
    if (first.starts_with(prefix)) return {first, result.substr(end + 1)};
  return {{}, result};
}

MappedPath map_path_with_fallback(std::string_view path, const ProjectContext& project) {
  const auto workspace_folder = choose_run_workspace(project);
  if (!workspace_folder) return {std::string(path), std::nullopt};
  const std::string workspace = workspace_folder->string();
  const std::string_view trimmed = text::trim(path);
  if (trimmed.empty()) return {std::string(path), std::nullopt};
  const std::string expanded = expand_home_path(trimmed, project.home);
  if (!is_absolute_path(expanded)) {
    if (has_parent_dir_component(trimmed)) {
      const std::string result = blocked_in(workspace);
      return {result,
              fmt::format("PROJECT PATH BLOCKED: refused relative traversal {}; using {}", path, result)};
    }
    // Relative paths are anchored in the workspace only: a folder outside it would be refused by
    // the file tools' confinement anyway.
    std::string_view rel = trimmed;
    if (rel.starts_with("./")) rel.remove_prefix(2);
    const std::string result = join_path_native_separator(workspace, rel);
    return {result, fmt::format("PROJECT REMAP: {} -> {}", path, result)};
  }
  const fs::path p(expanded);
  if (inside(*workspace_folder, p)) return {expanded, std::nullopt};
  // Only paths into a temporary workspace of an earlier run (the node's private temporary folder,
  // or a run folder in the shared one) or into this program's own source are re-anchored; any other place
  // outside the workspace goes on unchanged, so the file tools refuse it in plain words unless the request
  // names it.
  std::optional<fs::path> kept;
  if (inside(project.temp_root, p)) kept = below_temp_workspace(project.temp_root, p).value_or(p.filename());
  // In the shared temporary folder only the workspaces of earlier runs count.
  std::error_code ec;
  const fs::path shared_temp = fs::temp_directory_path(ec);
  if (!kept && !ec && inside(shared_temp, p)) {
    const auto below = below_temp_workspace(shared_temp, p);
    const std::string first =
        p.lexically_normal().lexically_relative(shared_temp.lexically_normal()).begin()->string();
    if (first.starts_with("sivo-code-task-") || first.starts_with("sivo-artifacts-"))
      kept = below.value_or(p.filename());
  }
  if (!kept && under_own_source(p)) kept = p.filename();
  if (!kept || kept->empty()) return {expanded, std::nullopt};
  const std::string result = join_path_native_separator(workspace, kept->generic_string());
  return {result, fmt::format("PROJECT REMAP: {} re-anchored into the workspace at {}", path, result)};
}

MappedPath map_operator_path(std::string_view path, const ProjectContext& project,
                             const std::optional<WorktreeIsolation>& worktree) {
  if (worktree) return map_path_into_worktree(path, worktree);
  return map_path_with_fallback(path, project);
}

}  // namespace sivo::operator_
