// Long-lived children: spawn into a new process group, group kill, reaping.
#include "core/child_process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "core/process.h"
#include "core/spawn_args.h"

namespace sivo {
namespace {

ChildExit exit_from_status(int status) {
  ChildExit e;
  if (WIFEXITED(status)) e.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) e.signal = WTERMSIG(status);
  return e;
}

}  // namespace

std::string ChildExit::describe() const {
  if (signal != 0) {
    const char* name = ::sigabbrev_np(signal);
    return name ? fmt::format("signal: {} (SIG{})", signal, name) : fmt::format("signal: {}", signal);
  }
  return fmt::format("exit status: {}", exit_code);
}

Result<std::unique_ptr<ChildProcess>> ChildProcess::spawn(const ChildSpec& spec) {
  if (spec.program.empty()) return fail("no program given");
  SpawnArgs spawn_args;
  if (auto built = spawn_args.build(spec.program, spec.args, spec.env); !built)
    return std::unexpected(built.error());

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  int rc = 0;
  rc |= posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  rc |= posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  // Opened here rather than in the child so that a file we cannot open falls back to /dev/null.
  int err_fd = -1;
  if (spec.stderr_file)
    err_fd = ::open(spec.stderr_file->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (err_fd >= 0)
    rc |= posix_spawn_file_actions_adddup2(&actions, err_fd, STDERR_FILENO);
  else
    rc |= posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  if (spec.working_dir) rc |= posix_spawn_file_actions_addchdir_np(&actions, spec.working_dir->c_str());
  rc |= set_child_isolation(attr, actions);

  pid_t pid = 0;
  int spawn_err = rc != 0 ? EINVAL : 0;
  if (spawn_err == 0)
    spawn_err =
        ::posix_spawn(&pid, spec.program.c_str(), &actions, &attr, spawn_args.argv(), spawn_args.envp());
  if (err_fd >= 0) ::close(err_fd);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (spawn_err != 0) return fail(std::strerror(spawn_err));
  return std::unique_ptr<ChildProcess>(new ChildProcess(pid));
}

ChildProcess::~ChildProcess() { kill_and_wait(); }

std::optional<ChildExit> ChildProcess::try_wait() {
  std::lock_guard lock(mutex_);
  if (exit_) return exit_;
  int status = 0;
  pid_t r = 0;
  do {
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r == -1 && errno == EINTR);
  if (r == pid_) {
    exit_ = exit_from_status(status);
    // Whatever the child left behind in its group goes with it.
    kill_process_tree(pid_, std::chrono::milliseconds(200));
  } else if (r == -1) {
    exit_ = ChildExit{};  // not our child any more (reaped elsewhere): count it as gone
  }
  return exit_;
}

ChildExit ChildProcess::kill_and_wait(std::chrono::milliseconds grace) {
  std::lock_guard lock(mutex_);
  if (exit_) return *exit_;
  kill_process_tree(pid_, grace);
  // The leader may have left the group; it must still die, or the reap would wait forever.
  ::kill(pid_, SIGKILL);
  int status = 0;
  pid_t r = 0;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r == -1 && errno == EINTR);
  exit_ = r == pid_ ? exit_from_status(status) : ChildExit{};
  return *exit_;
}

}  // namespace sivo
