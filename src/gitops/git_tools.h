// The operator's git and worktree tools: read-only git views of the working folder through the
// shell runner, worktrees made and removed in the node's private temporary folder, and the two
// checkpoint tools that the run's phases answer for. (The tools that ask the node's own worktree
// routes live with the operator's tools, which reach the node's API.)
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace sivo::gitops {

// Runs one shell command in the run's working folder within the limit and gives the runner's
// result text (output, error output and exit code), never an error value.
using ShellToolRunner = std::function<std::string(const std::string& command, std::chrono::seconds limit)>;

inline constexpr std::string_view kCheckpointToolText = "Checkpoint tools are handled at the phase level.";

// The text as one single-quoted shell word: control characters become blanks, each single quote
// becomes '\''.
std::string shell_single_quote(std::string_view text);

// A branch name reduced to letters and digits of any script and "-", "." and "_"; nothing when
// nothing is left.
std::optional<std::string> reduce_branch_name(std::string_view branch);

std::string run_git_status_tool(const ShellToolRunner& run);
std::string run_git_diff_tool(const ShellToolRunner& run, bool staged);
// `count` defaults to 10 and is held to 100.
std::string run_git_log_tool(const ShellToolRunner& run, std::optional<int64_t> count);
// `file` as resolved against the run's project; a line that is not a non-negative number is absent.
std::string run_git_blame_tool(const ShellToolRunner& run, std::string_view file,
                               std::optional<int64_t> start_line, std::optional<int64_t> end_line);

// A locked worktree "sivo-worktree-<branch>" in `private_temp_root` on a new branch, or on the
// branch when it exists already.
std::string run_worktree_create_tool(const ShellToolRunner& run,
                                     const std::filesystem::path& private_temp_root, std::string_view branch);
std::string run_worktree_delete_tool(const ShellToolRunner& run,
                                     const std::filesystem::path& private_temp_root, std::string_view branch);

}  // namespace sivo::gitops
