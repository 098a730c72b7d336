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

extern char** environ;

namespace sivo {
namespace {

std::vector<std::string> merged_environment(
    const std::map<std::string, std::optional<std::string>>& changes) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    if (changes.find(std::string(name)) != changes.end()) continue;
    out.emplace_back(entry);
  }
  for (const auto& [name, value] : changes)
    if (value) out.push_back(name + "=" + *value);
  return out;
}

ChildExit exit_from_status(int status) {
  ChildExit e;
  if (WIFEXITED(status)) e.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) e.signal = WTERMSIG(status);
  return e;
}

bool has_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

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
  std::vector<std::string> argv_text{spec.program.string()};
  argv_text.insert(argv_text.end(), spec.args.begin(), spec.args.end());
  std::vector<std::string> env_text = merged_environment(spec.env);
  for (const auto& s : argv_text)
    if (has_nul(s)) return fail("an argument contains a NUL byte");
  for (const auto& s : env_text)
    if (has_nul(s)) return fail("an environment value contains a NUL byte");
  std::vector<char*> argv, envp;
  for (auto& s : argv_text) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);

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
  rc |= posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t no_signals, all_signals;
  sigemptyset(&no_signals);
  sigfillset(&all_signals);
  rc |=
      posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  rc |= posix_spawnattr_setpgroup(&attr, 0);
  rc |= posix_spawnattr_setsigmask(&attr, &no_signals);
  rc |= posix_spawnattr_setsigdefault(&attr, &all_signals);

  pid_t pid = 0;
  int spawn_err = rc != 0 ? EINVAL : 0;
  if (spawn_err == 0)
    spawn_err = ::posix_spawn(&pid, spec.program.c_str(), &actions, &attr, argv.data(), envp.data());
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
