// The forms libgit2 cannot do run the git program: an argument vector (never a shell), the
// allow-listed environment with C messages, no prompts and no system configuration, hooks and the
// file-system monitor switched off, no external diff or text conversion. A repository whose
// configuration would make git run a program of its own choosing is refused.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "gitops/gitops.h"

namespace sivo::gitops {

// Runs `git <subcommand> <args>` in `repo` and returns git's own stdout, stderr and exit status
// (success = status 0). Errors: the owner text, a refused configuration key, or git not starting.
GitResult run_git_program(const std::filesystem::path& repo, const std::string& subcommand,
                          const std::vector<std::string>& args);

// The first configuration key (all levels the repository sees) that makes git run a command on
// content: filter.<driver>.clean|smudge|process, diff.<driver>.command|textconv; "" when none.
std::string command_running_config_key(const std::filesystem::path& repo);

}  // namespace sivo::gitops
