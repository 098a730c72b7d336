// The argument and environment vectors handed to posix_spawn, built once for both the
// run-to-completion runner and long-lived children.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace sivo {

// Owns the texts; `argv` and `envp` point into them and end with a null pointer. Not copyable or
// movable once built, so the pointers stay valid.
class SpawnArgs {
 public:
  SpawnArgs() = default;
  SpawnArgs(const SpawnArgs&) = delete;
  SpawnArgs& operator=(const SpawnArgs&) = delete;

  // Our environment (only its allow-listed variables when `allow_listed_only`) with `env_changes`
  // applied (a value sets the variable, nothing unsets it).
  // Errors: "an argument contains a NUL byte", "an environment value contains a NUL byte".
  Status build(const std::filesystem::path& program, const std::vector<std::string>& args,
               const std::map<std::string, std::optional<std::string>>& env_changes,
               bool allow_listed_only = false);

  char* const* argv() { return argv_.data(); }
  char* const* envp() { return envp_.data(); }

 private:
  std::vector<std::string> argv_text_, env_text_;
  std::vector<char*> argv_, envp_;
};

// What every child of ours gets, whatever its descriptors: a process group of its own (so the
// whole tree can be killed), no signal blocked and every signal at its default (ignored signals
// survive exec: a server of ours that ignores SIGPIPE must not pass that on), and no descriptor
// above stderr (those opened without close-on-exec by any library still stay out). Returns
// non-zero when a step could not be set.
int set_child_isolation(posix_spawnattr_t& attr, posix_spawn_file_actions_t& actions);

// What a child started by fork_exec gets besides the isolation above.
struct ForkExecPlan {
  const char* program = nullptr;  // an absolute path: no PATH lookup
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  // Our descriptors that become the child's standard input, output and error.
  int stdin_fd = -1, stdout_fd = -1, stderr_fd = -1;
  const char* working_dir = nullptr;  // ours when null
  // The signal the child gets when the thread that forked it ends (0: none). Armed before exec,
  // and the child gives up when that thread had already gone.
  int parent_death_signal = 0;
  std::optional<mode_t> file_mode_mask;
};

// Forks and execs the plan's program with the isolation of set_child_isolation (a process group of
// its own, every signal at its default and none blocked, no descriptor above stderr). Returns the
// child's pid, or the reason it could not be started (errno value) once the child has been reaped.
Result<pid_t> fork_exec(const ForkExecPlan& plan);

// The variables of our environment that a child started with the allow-listed environment
// inherits: what programs need to find themselves, their home, language and terminal, and
// nothing else, so keys, tokens and settings in our environment never reach outside programs.
inline constexpr std::string_view kChildEnvAllowList[] = {"PATH", "HOME", "USER",   "LOGNAME",
                                                          "LANG", "TERM", "TMPDIR", "TZ"};

// Our environment (only the allow-listed variables when `allow_listed_only`) with the changes
// applied, as "NAME=value" texts.
std::vector<std::string> environment_with(const std::map<std::string, std::optional<std::string>>& changes,
                                          bool allow_listed_only = false);

}  // namespace sivo
