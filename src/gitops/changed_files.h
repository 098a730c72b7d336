// The files a worktree's edits changed, as git's status reports them, without what a build or a
// package manager leaves behind (a target folder, dependency caches, lock files): the list a
// caller judges a change by (its scope, the files to check).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace sivo::gitops {

// The paths of `git status --porcelain` output in its order (a rename as its new path, quotes
// stripped), build output, dependency caches and lock files left out.
std::vector<std::string> parse_changed_files(std::string_view porcelain);

// The changed paths of the worktree (untracked files one by one), or git's failure. Blocking.
Result<std::vector<std::string>> list_changed_files(const std::filesystem::path& worktree);

}  // namespace sivo::gitops
