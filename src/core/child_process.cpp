// Long-lived children: fork and exec into a new process group, group kill, reaping.
#include "core/child_process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

#include "core/process.h"
#include "core/spawn_args.h"
#include "core/unique_fd.h"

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
  if (auto built = spawn_args.build(spec.program, spec.args, spec.env, spec.allow_listed_env); !built)
    return std::unexpected(built.error());

  // Everything the child needs is made here: between fork and exec it may only make system calls.
  UniqueFd null_fd(fd_above_stdio(::open("/dev/null", O_RDWR | O_CLOEXEC)));
  if (!null_fd.valid()) return fail(std::strerror(errno));
  // Opened here rather than in the child so that a file we cannot open falls back to /dev/null.
  // An older file keeps its mode on O_CREAT: made private again, like a new one.
  UniqueFd err_fd;
  if (spec.stderr_file) {
    err_fd = UniqueFd(
        fd_above_stdio(::open(spec.stderr_file->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)));
    if (err_fd.valid()) ::fchmod(err_fd.get(), 0600);
  }
  // The pipes of piped standard streams, both ends kept off 0-2.
  struct Pipe {
    UniqueFd read, write;
  };
  Pipe in, out, err;
  if (spec.pipe_stdio) {
    for (Pipe* p : {&in, &out, &err}) {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) return fail(std::strerror(errno));
      p->read = UniqueFd(fd_above_stdio(fds[0]));
      p->write = UniqueFd(fd_above_stdio(fds[1]));
      if (!p->read.valid() || !p->write.valid()) return fail(std::strerror(errno));
    }
  }
  const std::string dir = spec.working_dir ? spec.working_dir->string() : std::string();
  ForkExecPlan plan;
  plan.program = spec.program.c_str();
  plan.argv = spawn_args.argv();
  plan.envp = spawn_args.envp();
  plan.stdin_fd = spec.pipe_stdio ? in.read.get() : null_fd.get();
  plan.stdout_fd = spec.pipe_stdio ? out.write.get() : null_fd.get();
  plan.stderr_fd = spec.pipe_stdio ? err.write.get() : err_fd.valid() ? err_fd.get() : null_fd.get();
  plan.working_dir = dir.empty() ? nullptr : dir.c_str();
  plan.parent_death_signal = spec.parent_death_signal;
  plan.file_mode_mask = spec.file_mode_mask;
  auto started = fork_exec(plan);
  if (!started) return std::unexpected(started.error());
  const pid_t pid = *started;
  std::unique_ptr<ChildProcess> child(new ChildProcess(pid));
  child->stdin_ = std::move(in.write);
  child->stdout_ = std::move(out.read);
  child->stderr_ = std::move(err.read);
  return child;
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
