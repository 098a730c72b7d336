// Git worktrees of a repository for parallel work: the name and branch rules that keep a new
// worktree inside the repository's ".sivo-worktrees" folder and its branch an ordinary name, and
// the reading of git's porcelain worktree list.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/result.h"

namespace sivo::files {

// Trimmed; 1 to 80 bytes of ASCII letters, digits, "-", "_" and "."; never "..", in any place.
Result<std::string> validate_worktree_name(std::string_view name);

// A branch for a new worktree: no leading "-", no "..", "@", backslash, control or white-space
// character ("not safe"), and only ASCII letters, digits, "-", ".", "/" and "_" ("unsupported").
Status validate_worktree_branch(std::string_view branch);

// The entries of `git worktree list --porcelain`: path, name, head, branch (without
// "refs/heads/"), and detached, bare, locked, prunable when listed as the bare word.
nlohmann::json parse_worktree_list(std::string_view porcelain);

}  // namespace sivo::files
