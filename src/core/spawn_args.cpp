#include "core/spawn_args.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <string_view>

#include "core/unique_fd.h"

extern char** environ;

namespace sivo {
namespace {
bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }
}  // namespace

bool is_allow_listed(std::string_view name) {
  for (std::string_view allowed : kChildEnvAllowList)
    if (name == allowed) return true;
  return false;
}

std::vector<std::string> environment_with(const std::map<std::string, std::optional<std::string>>& changes,
                                          bool allow_listed_only) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    if (allow_listed_only && !is_allow_listed(name)) continue;
    if (changes.find(std::string(name)) != changes.end()) continue;
    out.emplace_back(entry);
  }
  for (const auto& [name, value] : changes)
    if (value) out.push_back(name + "=" + *value);
  return out;
}

Status SpawnArgs::build(const std::filesystem::path& program, const std::vector<std::string>& args,
                        const std::map<std::string, std::optional<std::string>>& env_changes,
                        bool allow_listed_only) {
  argv_text_.clear();
  argv_text_.push_back(program.string());
  argv_text_.insert(argv_text_.end(), args.begin(), args.end());
  env_text_ = environment_with(env_changes, allow_listed_only);
  for (const auto& s : argv_text_)
    if (has_nul(s)) return fail("an argument contains a NUL byte");
  for (const auto& s : env_text_)
    if (has_nul(s)) return fail("an environment value contains a NUL byte");
  argv_.clear();
  envp_.clear();
  for (auto& s : argv_text_) argv_.push_back(s.data());
  argv_.push_back(nullptr);
  for (auto& s : env_text_) envp_.push_back(s.data());
  envp_.push_back(nullptr);
  return {};
}

int set_child_isolation(posix_spawnattr_t& attr, posix_spawn_file_actions_t& actions) {
  int rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t no_signals, all_signals;
  sigemptyset(&no_signals);
  sigfillset(&all_signals);
  rc |=
      posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  rc |= posix_spawnattr_setpgroup(&attr, 0);
  rc |= posix_spawnattr_setsigmask(&attr, &no_signals);
  rc |= posix_spawnattr_setsigdefault(&attr, &all_signals);
  return rc;
}

Result<pid_t> fork_exec(const ForkExecPlan& plan) {
  // The child writes its errno here when it cannot exec; the pipe closes at exec.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return fail(std::strerror(errno));
  UniqueFd report_read(fd_above_stdio(report[0]));
  UniqueFd report_write(fd_above_stdio(report[1]));
  if (!report_read.valid() || !report_write.valid()) return fail(std::strerror(errno));
  const pid_t parent = ::getpid();

  // No handler of ours may run in the child before its signals are back at their defaults.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Between fork and exec only system calls: no allocation, no lock.
    auto give_up = [&](int err) {
      while (::write(report_write.get(), &err, sizeof err) == -1 && errno == EINTR) {
      }
      ::_exit(127);
    };
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    ::setpgid(0, 0);
    if (plan.parent_death_signal != 0) {
      if (::prctl(PR_SET_PDEATHSIG, plan.parent_death_signal) != 0) give_up(errno);
      // The starting thread may have ended before the signal was armed: then it never comes.
      if (::getppid() != parent) ::_exit(127);
    }
    if (::dup2(plan.stdin_fd, STDIN_FILENO) < 0 || ::dup2(plan.stdout_fd, STDOUT_FILENO) < 0 ||
        ::dup2(plan.stderr_fd, STDERR_FILENO) < 0)
      give_up(errno);
    if (plan.working_dir && ::chdir(plan.working_dir) != 0) give_up(errno);
    if (plan.file_mode_mask) ::umask(*plan.file_mode_mask);
    // No descriptor above stderr but the report pipe (close-on-exec) reaches the program.
    const unsigned keep = static_cast<unsigned>(report_write.get());
    if (keep > 3) ::close_range(3, keep - 1, 0);
    ::close_range(keep + 1, ~0U, 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(plan.program, plan.argv, plan.envp);
    give_up(errno);
  }
  const int fork_err = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return fail(std::strerror(fork_err));
  report_write.reset();
  int exec_err = 0;
  ssize_t n = 0;
  do {
    n = ::read(report_read.get(), &exec_err, sizeof exec_err);
  } while (n == -1 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof exec_err)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) == -1 && errno == EINTR) {
    }
    return fail(std::strerror(exec_err));
  }
  return pid;
}

}  // namespace sivo
