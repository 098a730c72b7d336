// Where a path a model names really lands before a file tool touches it. In an isolated worktree
// paths are mapped into the worktree; otherwise they are anchored in the run's workspace, which
// is the project folder, or a private workspace of the request when the project folder is this
// program's own source checkout and the request is not about that source. A mapping that changes
// a path yields a one-line note that goes in front of the tool's result, so the model learns
// where its file went. The confinement of the result stays with the file tools' resolver.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "operator/run/run_context.h"
#include "operator/text/path_forms.h"

namespace sivo::operator_ {

struct MappedPath {
  std::string path;
  std::optional<std::string> note;
};

struct ProjectContext {
  std::optional<std::filesystem::path> project_folder;
  std::string request;
  RequestRead read;
  // The node's private temporary root: request workspaces live there, and earlier runs'
  // workspaces are found there. Empty: the project folder is always the workspace.
  std::filesystem::path temp_root;
  std::string home;  // what "~/" names; empty: "."
};

// The file name every refused traversal is replaced by, inside the working folder.
inline constexpr std::string_view kBlockedTraversalName = "__blocked_path_traversal__";

// Removes "/tmp/sivo-code-task-<id>/" and "/tmp/sivo-artifacts-<id>/" prefixes from a text.
std::string strip_temp_workspace_prefixes(std::string_view text);

// "sivo-code-task-" and the request's SipHash-1-3 (zero keys, bytes then 0xFF) as 16 hex digits.
std::string request_workspace_name(std::string_view request);
// The folder the run's relative paths are anchored in (created when it is a request workspace).
std::optional<std::filesystem::path> choose_run_workspace(const ProjectContext& project);

MappedPath map_path_into_worktree(std::string_view path, const std::optional<WorktreeIsolation>& worktree);
MappedPath map_path_with_fallback(std::string_view path, const ProjectContext& project);
// A file tool's result with the mapping's note on its first line ("WORKTREE REMAP: ...", "PROJECT
// REMAP: ..." or a "... PATH BLOCKED: ..." line the executor put there) split into that note and
// the tool's own result; an empty note when the result has none.
std::pair<std::string_view, std::string_view> split_path_note(std::string_view result);
// The executor's entry: the worktree mapping when the run has one, else the workspace mapping.
MappedPath map_operator_path(std::string_view path, const ProjectContext& project,
                             const std::optional<WorktreeIsolation>& worktree);

}  // namespace sivo::operator_
