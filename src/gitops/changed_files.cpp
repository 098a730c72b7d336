#include "gitops/changed_files.h"

#include <algorithm>
#include <iterator>

#include "core/text.h"
#include "gitops/gitops.h"

namespace sivo::gitops {

namespace fs = std::filesystem;

std::vector<std::string> parse_changed_files(std::string_view porcelain) {
  static constexpr std::string_view kCacheParts[] = {"node_modules", "__pycache__", ".pytest_cache",
                                                     ".mypy_cache", ".ruff_cache"};
  static constexpr std::string_view kLockNames[] = {"Cargo.lock", "package-lock.json", "yarn.lock",
                                                    "pnpm-lock.yaml"};
  std::vector<std::string> out;
  for (size_t start = 0; start < porcelain.size();) {
    size_t end = porcelain.find('\n', start);
    if (end == std::string_view::npos) end = porcelain.size();
    const std::string_view line = porcelain.substr(start, end - start);
    start = end + 1;
    if (line.size() < 4) continue;
    std::string path(text::trim(line.substr(3)));
    if (size_t arrow = path.rfind(" -> "); arrow != std::string::npos) path = path.substr(arrow + 4);
    while (!path.empty() && path.front() == '"') path.erase(path.begin());
    while (!path.empty() && path.back() == '"') path.pop_back();
    if (path.starts_with("target/") || path.find("/target/") != std::string::npos || path == "Cargo.lock")
      continue;
    const std::string last = fs::path(path).filename().string();
    if (std::ranges::find(kLockNames, std::string_view(last)) != std::end(kLockNames)) continue;
    bool cache = false;
    for (const auto& part : fs::path(path))
      if (std::ranges::find(kCacheParts, part.string()) != std::end(kCacheParts)) cache = true;
    if (cache) continue;
    out.push_back(std::move(path));
  }
  return out;
}

Result<std::vector<std::string>> list_changed_files(const fs::path& worktree) {
  GitResult status = run_git_command(worktree, {"status", "--porcelain", "--untracked-files=all"});
  if (!status) return std::unexpected(status.error());
  if (!status->success)
    return std::unexpected(Error{"git status failed: " + std::string(text::trim(status->stderr_text))});
  return parse_changed_files(status->stdout_text);
}

}  // namespace sivo::gitops
