// A long-lived child process (a model server, a helper daemon, an interactive tool server):
// started with fork and exec in a process group of its own, with no descriptor of ours leaking into
// it, its stdout discarded and its stderr sent to a file (or all three standard streams piped to
// us), optionally bound to die with the thread that started it and with a
// file-mode mask of its own; stopped by killing the whole group; always reaped, at the latest by
// the destructor. Short tool runs use run_process (core/process.h) instead.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "core/unique_fd.h"

namespace sivo {

struct ChildSpec {
  std::filesystem::path program;  // an absolute or relative path; no PATH lookup
  std::vector<std::string> args;  // after the program name
  std::optional<std::filesystem::path> working_dir;
  // Changes to our environment for the child: a value sets the variable, nothing unsets it.
  std::map<std::string, std::optional<std::string>> env;
  // The child starts from the allow-listed variables of our environment only (`env` applies on
  // top), so keys and settings in our environment never reach it.
  bool allow_listed_env = false;
  // Where the child's stderr goes (created or truncated, mode 0600); /dev/null when absent or
  // when the file cannot be opened.
  std::optional<std::filesystem::path> stderr_file;
  // The signal the child gets when the thread that started it ends (the kernel's parent-death
  // signal); 0 for none. The kernel ties it to the starting thread, not the process, so a child
  // that must end with the process is started through a ChildSpawner, whose thread lives as long
  // as its owner.
  int parent_death_signal = 0;
  // The child's file-mode creation mask (077: every file it creates is private to us); ours when
  // absent.
  std::optional<mode_t> file_mode_mask;
  // Standard input, output and error become pipes whose other ends the ChildProcess holds (see
  // take_stdin and kin); `stderr_file` is not used then.
  bool pipe_stdio = false;
};

struct ChildExit {
  int exit_code = -1;  // -1 when a signal ended the child
  int signal = 0;
  std::string describe() const;  // "exit status: 3" or "signal: 9 (SIGKILL)"
};

class ChildProcess {
 public:
  // The error text is the operating system's reason the child could not be started.
  static Result<std::unique_ptr<ChildProcess>> spawn(const ChildSpec& spec);

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Kills the group and reaps the child when it still runs.
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // Our ends of the pipes of a child started with `pipe_stdio` (invalid otherwise, or once taken).
  UniqueFd take_stdin() { return std::move(stdin_); }
  UniqueFd take_stdout() { return std::move(stdout_); }
  UniqueFd take_stderr() { return std::move(stderr_); }
  // Without waiting: the exit once the child has ended (it is reaped then), nothing while it runs.
  std::optional<ChildExit> try_wait();
  // SIGTERM to the group, SIGKILL after `grace`, then reaps the child. Safe to call again.
  ChildExit kill_and_wait(std::chrono::milliseconds grace = std::chrono::milliseconds(1500));

 private:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  pid_t pid_;
  UniqueFd stdin_, stdout_, stderr_;
  std::mutex mutex_;
  std::optional<ChildExit> exit_;
};

}  // namespace sivo
