// The one child-process runner: argument vectors (never a shell), a working folder, environment
// overrides, stdin closed or fed, stdout and stderr read apart with caps, a time limit and a
// cancel token. Every child runs in its own process group, which is killed as a whole on time-out
// or cancel, and the child is always reaped. A child dies with the node (its parent-death signal),
// so a node killed outright leaves none of them running.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.h"
#include "core/request_context.h"
#include "core/result.h"

namespace sivo {

inline constexpr size_t kDefaultOutputCap = size_t{1} << 20;
inline constexpr std::chrono::milliseconds kDefaultKillGrace{2000};

struct ProcessSpec {
  // A bare name is looked up on PATH (the child's PATH when `env` overrides it, else ours); a
  // relative path with a slash is taken from our working folder. Either way the child is started
  // by absolute path.
  std::filesystem::path program;
  std::vector<std::string> args;  // after the program name
  std::optional<std::filesystem::path> working_dir;
  // Changes to our environment for the child: a value sets the variable, nothing unsets it.
  std::map<std::string, std::optional<std::string>> env;
  // The child starts from the allow-listed variables of our environment (kChildEnvAllowList in
  // core/spawn_args.h) instead of all of it, `env` applied on top: for outside programs that must
  // not see our keys, tokens and settings.
  bool allow_listed_env = false;
  // Written to the child's stdin, which is then closed; without it stdin is /dev/null.
  std::optional<std::string> stdin_text;
  // Bytes kept of each stream; the rest is read and dropped so the child never blocks on a full
  // pipe.
  size_t stdout_cap = kDefaultOutputCap;
  size_t stderr_cap = kDefaultOutputCap;
  // Keep the last bytes of each stream up to its cap instead of the first (for a long-running
  // child whose end says how it went).
  bool keep_tail = false;
  std::optional<std::chrono::milliseconds> time_limit;
  // The group is killed once the child has printed more than this many bytes on both streams
  // together, kept or not (a child that will not stop printing).
  std::optional<size_t> output_budget;
  std::shared_ptr<CancelToken> cancel;
  // Between SIGTERM and SIGKILL when the group is killed.
  std::chrono::milliseconds kill_grace = kDefaultKillGrace;
};

struct ProcessOutcome {
  int exit_code = -1;  // the exit status; -1 when a signal ended the child
  int signal = 0;      // the signal that ended the child, 0 if none
  bool timed_out = false;
  bool cancelled = false;
  bool over_budget = false;  // killed for printing more than the output budget
  std::string out, err;  // raw bytes, up to the caps
  bool out_truncated = false, err_truncated = false;
};

// Runs the child to its end and blocks the calling thread meanwhile (call it from blocking work).
// The error means the child could not be started; its text names the program and the cause. A
// child that started and failed is an outcome, not an error. A token already cancelled starts
// nothing and gives a cancelled outcome. When the child exits while something it started still
// holds the output pipes, output is read for a short moment more and the run ends; such leftovers
// are killed only on time-out or cancel, with the rest of the group.
Result<ProcessOutcome> run_process(const ProcessSpec& spec);

// The absolute path of an executable `name` found on PATH (or `name` itself, made absolute, when
// it contains a slash). Empty PATH entries are skipped rather than meaning the working folder.
std::optional<std::filesystem::path> find_program(std::string_view name,
                                                  const Env& env = ProcessEnv::instance());
// The same against an explicit PATH value.
std::optional<std::filesystem::path> find_program_in(std::string_view name, std::string_view path_value);

// Resolves each tool once: the first lookup of a name is kept (found or not) for later calls.
class ProgramCache {
 public:
  explicit ProgramCache(const Env& env = ProcessEnv::instance()) : env_(env) {}
  std::optional<std::filesystem::path> find(std::string_view name);
  // Forgets every lookup (after PATH or the installed tools changed).
  void reset();

 private:
  const Env& env_;
  std::mutex mutex_;
  std::map<std::string, std::optional<std::filesystem::path>, std::less<>> found_;
};

// For the process's own exit (a signal asked the node to stop): every run in progress ends its
// child's process group at once, as a cancel would (a cancelled outcome), so nothing a run waits
// for holds the stop up. Runs started afterwards (the stop's own) are not touched.
void end_every_run_for_exit();

// Ends every process of the group `pgid`: SIGTERM, then SIGKILL to whatever is still running
// after `grace`. Does not reap: the parent of the group's leader still has to wait for it.
void kill_process_tree(pid_t pgid, std::chrono::milliseconds grace = kDefaultKillGrace);

}  // namespace sivo
