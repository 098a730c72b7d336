// How self-fix runs anything the fixer's edit can reach (the regression and full tests, the
// candidate build, the held-out gate): only inside the node's bubblewrap sandbox, with a cleared
// environment (no key, token or setting of the node), no network, the system folders read-only,
// nothing of the home or data folder, only the worktree and the folders named writable, no core
// dumps, and the sandbox's PID namespace gone when the command ends. Where the sandbox cannot run,
// nothing runs.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/env.h"

namespace sivo::sandbox {
class ShellSandbox;
}

namespace sivo::operator_::selffix {

// What the node lends self-fix: its sandbox, its private temporary root and its environment.
struct SelfFixHost {
  sandbox::ShellSandbox* sandbox = nullptr;
  std::filesystem::path temp_root;
  const Env* env = nullptr;
};

struct ContainedCommand {
  std::vector<std::string> argv;                   // program first (looked up on /usr/bin:/bin)
  std::filesystem::path working_root;              // writable; the command starts in `chdir`
  std::filesystem::path chdir;                     // empty: the working root
  std::map<std::string, std::string> env;          // on top of the cleared environment
  std::vector<std::filesystem::path> writable;     // further writable folders (they must exist)
  std::vector<std::filesystem::path> readable;     // further read-only folders
  std::chrono::seconds time_limit{600};
};

struct ContainedOutcome {
  bool started = false;  // false: nothing ran (`error` says why)
  std::string error;
  int exit_code = -1;
  bool timed_out = false;
  std::string out;
  std::string err;
  bool passed() const { return started && !timed_out && exit_code == 0; }
};

ContainedOutcome run_contained(const SelfFixHost& host, const ContainedCommand& command);

}  // namespace sivo::operator_::selffix
