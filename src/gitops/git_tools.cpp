#include "gitops/git_tools.h"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <nlohmann/json.hpp>

#include "core/json_depth.h"
#include "core/result.h"
#include "core/text.h"

namespace sivo::gitops {
namespace {

using std::chrono::seconds;

// The reduced branch name and the worktree folder of a manual worktree; the error is the tool's text.
Result<std::pair<std::string, std::string>> manual_worktree_target(
    const std::filesystem::path& private_temp_root, std::string_view branch) {
  if (text::trim(branch).empty()) return fail("Error: branch name is required");
  const auto name = reduce_branch_name(branch);
  if (!name) return fail("Error: branch name contains no valid characters");
  return std::pair{*name, (private_temp_root / ("sivo-worktree-" + *name)).string()};
}

std::optional<int64_t> line_number(std::optional<int64_t> v) { return v && *v >= 0 ? v : std::nullopt; }

}  // namespace

std::string shell_single_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\'')
      out += "'\\''";
    else if (u < 0x20 || u == 0x7f)
      out += ' ';
    else
      out += c;
  }
  return out + "'";
}

std::optional<std::string> reduce_branch_name(std::string_view branch) {
  std::string out;
  int32_t i = 0;
  const auto n = static_cast<int32_t>(branch.size());
  while (i < n) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(branch.data(), i, n, c);
    if (c < 0) continue;
    if (u_isalnum(c) || c == '-' || c == '.' || c == '_') out.append(branch.substr(start, i - start));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::string run_git_status_tool(const ShellToolRunner& run) { return run("git status --short", seconds(10)); }

std::string run_git_diff_tool(const ShellToolRunner& run, bool staged) {
  return run(staged ? "git diff --staged" : "git diff", seconds(15));
}

std::string run_git_log_tool(const ShellToolRunner& run, std::optional<int64_t> count) {
  const int64_t n = std::clamp<int64_t>(count.value_or(10), 0, 100);
  return run(fmt::format("git log --oneline -{}", n), seconds(10));
}

std::string run_git_blame_tool(const ShellToolRunner& run, std::string_view file,
                               std::optional<int64_t> start_line, std::optional<int64_t> end_line) {
  if (text::trim(file).empty()) return "Error: file is required for git_blame";
  const std::string quoted = shell_single_quote(file);
  const auto start = line_number(start_line), end = line_number(end_line);
  if (start && end) return run(fmt::format("git blame -L {},{} -- {}", *start, *end, quoted), seconds(15));
  if (start) return run(fmt::format("git blame -L {}, -- {}", *start, quoted), seconds(15));
  return run(fmt::format("git blame -- {}", quoted), seconds(15));
}

std::string run_worktree_create_tool(const ShellToolRunner& run,
                                     const std::filesystem::path& private_temp_root,
                                     std::string_view branch) {
  const auto target = manual_worktree_target(private_temp_root, branch);
  if (!target) return target.error().message;
  const auto& [name, folder] = *target;
  const std::string reason = shell_single_quote("SIVO manual worktree " + name);
  const std::string first = run(fmt::format("git worktree add --lock --reason {} {} -b {}", reason,
                                            shell_single_quote(folder), shell_single_quote(name)),
                                seconds(15));
  if (first.find("error") == std::string::npos && first.find("fatal") == std::string::npos)
    return fmt::format("Worktree created at: {}\n{}", folder, first);
  // The branch is taken to exist already: check it out as it is.
  const std::string second = run(fmt::format("git worktree add --lock --reason {} {} {}", reason,
                                             shell_single_quote(folder), shell_single_quote(name)),
                                 seconds(15));
  return fmt::format("Worktree path: {}\n{}", folder, second);
}

std::string run_worktree_delete_tool(const ShellToolRunner& run,
                                     const std::filesystem::path& private_temp_root,
                                     std::string_view branch) {
  const auto target = manual_worktree_target(private_temp_root, branch);
  if (!target) return target.error().message;
  const std::string& folder = target->second;
  return run(fmt::format("git worktree remove --force --force {}", shell_single_quote(folder)), seconds(15));
}

}  // namespace sivo::gitops
