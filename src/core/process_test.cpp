#include "core/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "core/spawn_args.h"
#include "core/testing/temp_dir.h"

namespace sivo {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

using testing::TempDir;

void write_file(const fs::path& p, std::string_view content, fs::perms perms) {
  std::ofstream(p) << content;
  fs::permissions(p, perms);
}

ProcessSpec shell(std::string script) {
  ProcessSpec spec;
  spec.program = "sh";
  spec.args = {"-c", std::move(script)};
  return spec;
}

ProcessOutcome run_ok(const ProcessSpec& spec) {
  auto r = run_process(spec);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
  return r ? *r : ProcessOutcome{};
}

// A process is gone once it no longer exists or is a zombie waiting for its parent (the group
// kill is what matters, not who reaps an orphan). Waits for the kill to land, up to 5 s.
bool process_gone(pid_t pid) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < until) {
    if (::kill(pid, 0) == -1 && errno == ESRCH) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return true;
    std::this_thread::yield();
  }
  return false;
}

TEST(RunProcess, ExitCodesAndSignals) {
  struct Case {
    std::string script;
    int exit_code;
    int signal;
  };
  const Case cases[] = {
      {"exit 0", 0, 0},
      {"exit 1", 1, 0},
      {"exit 42", 42, 0},
      {"kill -KILL $$", -1, SIGKILL},
      {"kill -TERM $$", -1, SIGTERM},
  };
  for (const auto& c : cases) {
    const auto o = run_ok(shell(c.script));
    EXPECT_EQ(o.exit_code, c.exit_code) << c.script;
    EXPECT_EQ(o.signal, c.signal) << c.script;
    EXPECT_FALSE(o.timed_out);
    EXPECT_FALSE(o.cancelled);
  }
}

TEST(RunProcess, CouldNotStartIsAnErrorNotAnOutcome) {
  TempDir dir;
  write_file(dir.path() / "not-executable", "#!/bin/sh\n", fs::perms::owner_read | fs::perms::owner_write);
  struct Case {
    fs::path program;
    std::optional<fs::path> working_dir;
    std::string expected_in_error;
  };
  const Case cases[] = {
      {"/nonexistent/tool", std::nullopt, "No such file or directory"},
      {"sivo-no-such-program", std::nullopt, "not found on PATH"},
      {dir.path() / "not-executable", std::nullopt, "Permission denied"},
      {"sh", dir.path() / "missing", "No such file or directory"},
      {"", std::nullopt, "no program given"},
  };
  for (const auto& c : cases) {
    ProcessSpec spec;
    spec.program = c.program;
    spec.working_dir = c.working_dir;
    auto r = run_process(spec);
    ASSERT_FALSE(r.has_value()) << c.program;
    EXPECT_NE(r.error().message.find("could not start"), std::string::npos) << r.error().message;
    EXPECT_NE(r.error().message.find(c.program.string()), std::string::npos) << r.error().message;
    EXPECT_NE(r.error().message.find(c.expected_in_error), std::string::npos) << r.error().message;
  }
}

TEST(RunProcess, OutputStreamsApartAndCapped) {
  auto o = run_ok(shell("printf 'to out'; printf 'to err' >&2"));
  EXPECT_EQ(o.out, "to out");
  EXPECT_EQ(o.err, "to err");
  EXPECT_FALSE(o.out_truncated);
  EXPECT_FALSE(o.err_truncated);

  // Far more than a pipe holds on both streams: the child must still finish, with only the caps
  // kept.
  auto spec =
      shell("head -c 300000 /dev/zero | tr '\\0' o; head -c 300000 /dev/zero | tr '\\0' e >&2; exit 7");
  spec.stdout_cap = 1000;
  spec.stderr_cap = 0;
  o = run_ok(spec);
  EXPECT_EQ(o.exit_code, 7);
  EXPECT_EQ(o.out, std::string(1000, 'o'));
  EXPECT_TRUE(o.out_truncated);
  EXPECT_EQ(o.err, "");
  EXPECT_TRUE(o.err_truncated);

  // Keeping the tail: the last bytes of each stream, whatever came before.
  spec = shell("head -c 300000 /dev/zero | tr '\\0' o; printf END; head -c 5000 /dev/zero | tr '\\0' e >&2; "
               "printf 'e-end' >&2");
  spec.keep_tail = true;
  spec.stdout_cap = 10;
  spec.stderr_cap = 100000;
  o = run_ok(spec);
  EXPECT_EQ(o.out, "oooooooEND");
  EXPECT_TRUE(o.out_truncated);
  EXPECT_EQ(o.err, std::string(5000, 'e') + "e-end");
  EXPECT_FALSE(o.err_truncated);
}

TEST(RunProcess, StdinFedOrNull) {
  std::string big;
  for (int i = 0; big.size() < 500000; ++i) big += std::to_string(i) + "\n";
  ProcessSpec spec;
  spec.program = "cat";
  spec.stdin_text = big;
  auto o = run_ok(spec);
  EXPECT_EQ(o.exit_code, 0);
  EXPECT_EQ(o.out, big);

  // Without text, stdin is /dev/null: cat ends at once instead of waiting for input.
  spec.stdin_text.reset();
  o = run_ok(spec);
  EXPECT_EQ(o.exit_code, 0);
  EXPECT_EQ(o.out, "");

  // A child that never reads its stdin must not hurt us (no SIGPIPE) nor block the run.
  auto ignore = shell("exec 0<&-; echo done");
  ignore.stdin_text = big;
  o = run_ok(ignore);
  EXPECT_EQ(o.exit_code, 0);
  EXPECT_EQ(o.out, "done\n");
}

TEST(RunProcess, TimeLimitKillsTheWholeGroup) {
  // The child starts a grandchild, tells us its pid, and waits.
  auto spec = shell("sleep 30 & echo $!; wait");
  // Long enough for a loaded machine to reach the echo before the limit.
  spec.time_limit = milliseconds(2000);
  const auto o = run_ok(spec);
  EXPECT_TRUE(o.timed_out);
  EXPECT_FALSE(o.cancelled);
  EXPECT_EQ(o.signal, SIGTERM);
  const pid_t grandchild = std::stoi(o.out);
  ASSERT_GT(grandchild, 1);
  EXPECT_TRUE(process_gone(grandchild));
}

TEST(RunProcess, AChildThatWillNotStopPrintingIsKilledAtTheOutputBudget) {
  // Counted over both streams, kept or dropped: the caps keep little, the budget still applies.
  auto spec = shell("while :; do head -c 65536 /dev/zero | tr '\\0' o; head -c 65536 /dev/zero >&2; done");
  spec.stdout_cap = 100;
  spec.stderr_cap = 0;
  spec.output_budget = size_t{1} << 20;
  spec.time_limit = milliseconds(30000);  // only so a broken budget fails instead of hanging
  auto o = run_ok(spec);
  EXPECT_TRUE(o.over_budget);
  EXPECT_FALSE(o.timed_out);
  EXPECT_EQ(o.out, std::string(100, 'o'));
  EXPECT_NE(o.signal, 0);

  // Printing up to the budget and stopping is a normal exit.
  spec = shell("head -c 4096 /dev/zero | tr '\\0' o; head -c 4096 /dev/zero >&2; exit 3");
  spec.output_budget = 8192;
  o = run_ok(spec);
  EXPECT_FALSE(o.over_budget);
  EXPECT_EQ(o.exit_code, 3);
  EXPECT_EQ(o.out.size(), 4096u);
}

TEST(RunProcess, SigkillWhenSigtermIsIgnored) {
  // Ignoring SIGTERM is inherited by the loop's sleep children too.
  auto spec = shell("trap '' TERM; while :; do sleep 0.05; done");
  // The trap must be set before the limit fires, even on a loaded machine.
  spec.time_limit = milliseconds(1500);
  spec.kill_grace = milliseconds(100);
  const auto o = run_ok(spec);
  EXPECT_TRUE(o.timed_out);
  EXPECT_EQ(o.signal, SIGKILL);
  EXPECT_EQ(o.exit_code, -1);
}

TEST(RunProcess, CancelStopsTheChild) {
  TempDir dir;
  const fs::path marker = dir.path() / "started";
  // The marker comes after the output, so "partial" is in the pipe before the cancel.
  auto spec = shell("echo partial; touch \"$1\"; sleep 30 & wait");
  spec.args.push_back("sh");
  spec.args.push_back(marker.string());
  spec.cancel = std::make_shared<CancelToken>();
  // Cancel once the child shows it is running (an event, not a timer).
  std::thread canceller([&] {
    while (!fs::exists(marker)) std::this_thread::yield();
    spec.cancel->cancel();
  });
  const auto o = run_ok(spec);
  canceller.join();
  EXPECT_TRUE(o.cancelled);
  EXPECT_FALSE(o.timed_out);
  EXPECT_NE(o.signal, 0);
  EXPECT_EQ(o.out, "partial\n");

  // A token cancelled before the start runs nothing.
  const fs::path never = dir.path() / "never";
  auto pre = shell("touch \"$1\"");
  pre.args = {"-c", "touch \"$1\"", "sh", never.string()};
  pre.cancel = std::make_shared<CancelToken>();
  pre.cancel->cancel();
  const auto p = run_ok(pre);
  EXPECT_TRUE(p.cancelled);
  EXPECT_FALSE(fs::exists(never));
}

// A process killed outright takes the child of its run along: the child's parent-death signal.
TEST(RunProcess, TheChildDiesWithTheProcessThatRanIt) {
  TempDir dir;
  const fs::path pid_file = dir.path() / "pid";
  const pid_t runner = ::fork();
  ASSERT_GE(runner, 0);
  if (runner == 0) {
    auto spec = shell("echo $$ > \"$1.tmp\" && mv \"$1.tmp\" \"$1\" && exec sleep 30");
    spec.args = {"-c", spec.args[1], "sh", pid_file.string()};
    (void)run_process(spec);
    ::_exit(0);
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!fs::exists(pid_file) && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  pid_t child = 0;
  std::ifstream(pid_file) >> child;
  ::kill(runner, SIGKILL);
  ::waitpid(runner, nullptr, 0);
  ASSERT_GT(child, 0);
  const bool gone = process_gone(child);
  if (!gone) ::kill(child, SIGKILL);
  EXPECT_TRUE(gone) << "the child outlived the process that ran it";
}

// The process's exit ends every run in progress as a cancel would, and leaves later runs alone.
TEST(RunProcess, AnExitEndsTheRunsInProgressButNotLaterOnes) {
  TempDir dir;
  const fs::path marker = dir.path() / "started";
  auto spec = shell("touch \"$1\"; exec sleep 30");
  spec.args = {"-c", spec.args[1], "sh", marker.string()};
  std::thread exiting([&] {
    while (!fs::exists(marker)) std::this_thread::yield();
    end_every_run_for_exit();
  });
  const auto o = run_ok(spec);
  exiting.join();
  EXPECT_TRUE(o.cancelled);
  EXPECT_NE(o.signal, 0);
  const auto later = run_ok(shell("echo after"));
  EXPECT_FALSE(later.cancelled);
  EXPECT_EQ(later.exit_code, 0);
  EXPECT_EQ(later.out, "after\n");
}

TEST(RunProcess, EnvironmentOverridesAndWorkingDir) {
  const auto env_program = find_program("env");
  ASSERT_TRUE(env_program.has_value());
  ProcessSpec spec;
  spec.program = *env_program;
  spec.env = {{"SIVO_PROCESS_TEST", "a b=c"}, {"PATH", std::nullopt}};
  auto o = run_ok(spec);
  EXPECT_NE(o.out.find("\nSIVO_PROCESS_TEST=a b=c\n"), std::string::npos) << o.out;
  EXPECT_EQ(o.out.find("\nPATH="), std::string::npos) << o.out;
  EXPECT_NE(o.out.rfind("PATH=", 0), 0u) << o.out;

  TempDir dir;
  auto pwd = shell("pwd -P");
  pwd.working_dir = dir.path();
  o = run_ok(pwd);
  EXPECT_EQ(o.out, fs::canonical(dir.path()).string() + "\n");
}

TEST(RunProcess, AllowListedEnvironmentKeepsOnlyTheListAndTheOverrides) {
  const auto env_program = find_program("env");
  ASSERT_TRUE(env_program.has_value());
  // Set in our own environment for the run: a key-like variable must not reach the child, the
  // allow-listed ones must.
  ASSERT_EQ(::setenv("SIVO_ALLOWLIST_SECRET_TEST", "sk-hidden", 1), 0);
  ASSERT_EQ(::setenv("LANG", "C.UTF-8", 1), 0);
  ProcessSpec spec;
  spec.program = *env_program;
  spec.allow_listed_env = true;
  spec.env = {{"LC_ALL", "C"}, {"HOME", std::nullopt}};
  const auto o = run_ok(spec);
  ::unsetenv("SIVO_ALLOWLIST_SECRET_TEST");
  EXPECT_EQ(o.out.find("SIVO_ALLOWLIST_SECRET_TEST"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("LANG=C.UTF-8\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("LC_ALL=C\n"), std::string::npos) << o.out;
  EXPECT_EQ(o.out.find("HOME="), std::string::npos) << o.out;
  // Every line is an allow-listed name or an override.
  size_t start = 0;
  while (start < o.out.size()) {
    const size_t end = o.out.find('\n', start);
    const std::string line = o.out.substr(start, end - start);
    const std::string name = line.substr(0, line.find('='));
    bool known = name == "LC_ALL";
    for (std::string_view allowed : kChildEnvAllowList) known = known || name == allowed;
    EXPECT_TRUE(known) << line;
    start = end == std::string::npos ? o.out.size() : end + 1;
  }
}

TEST(RunProcess, ProgramLookedUpOnTheChildsPath) {
  TempDir dir;
  write_file(dir.path() / "sivo-tool", "#!/bin/sh\necho tool \"$@\"\n", fs::perms::owner_all);
  ProcessSpec spec;
  spec.program = "sivo-tool";
  spec.args = {"x", "y z"};
  spec.env = {{"PATH", "/nonexistent:" + dir.path().string()}};
  const auto o = run_ok(spec);
  EXPECT_EQ(o.out, "tool x y z\n");
}

TEST(RunProcess, ChildGetsNoStrayDescriptorsOrIgnoredSignals) {
  // A descriptor opened without close-on-exec, and SIGPIPE ignored here as a server does.
  const int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 3);
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old);
  const auto o = run_ok(shell("test -e /proc/$$/fd/" + std::to_string(stray) +
                              " && echo open || echo closed; grep SigIgn /proc/$$/status"));
  ::sigaction(SIGPIPE, &old, nullptr);
  ::close(stray);
  EXPECT_EQ(o.out.substr(0, o.out.find('\n')), "closed");
  const auto ign = std::stoull(o.out.substr(o.out.find(':') + 1), nullptr, 16);
  EXPECT_EQ(ign & (1ULL << (SIGPIPE - 1)), 0u) << o.out;
}

TEST(FindProgram, PathLookup) {
  TempDir dir;
  write_file(dir.path() / "tool", "#!/bin/sh\n", fs::perms::owner_all);
  write_file(dir.path() / "data", "x", fs::perms::owner_read);
  fs::create_directory(dir.path() / "folder");
  const std::string path_value = "::/nonexistent:" + dir.path().string();
  struct Case {
    std::string name;
    std::optional<fs::path> expected;
  };
  const Case cases[] = {
      {"tool", dir.path() / "tool"},
      {"data", std::nullopt},
      {"folder", std::nullopt},
      {"missing", std::nullopt},
      {"", std::nullopt},
      {(dir.path() / "tool").string(), dir.path() / "tool"},
  };
  for (const auto& c : cases) EXPECT_EQ(find_program_in(c.name, path_value), c.expected) << c.name;

  const auto sh = find_program("sh");
  ASSERT_TRUE(sh.has_value());
  EXPECT_TRUE(sh->is_absolute());
  MapEnv no_path;
  EXPECT_FALSE(find_program("sh", no_path).has_value());
}

TEST(FindProgram, CacheResolvesOnceUntilReset) {
  TempDir dir;
  write_file(dir.path() / "tool", "#!/bin/sh\n", fs::perms::owner_all);
  MapEnv env{{"PATH", dir.path().string()}};
  ProgramCache cache(env);
  EXPECT_EQ(cache.find("tool"), dir.path() / "tool");
  EXPECT_FALSE(cache.find("other").has_value());
  fs::remove(dir.path() / "tool");
  write_file(dir.path() / "other", "#!/bin/sh\n", fs::perms::owner_all);
  EXPECT_EQ(cache.find("tool"), dir.path() / "tool");  // kept from the first lookup
  EXPECT_FALSE(cache.find("other").has_value());
  cache.reset();
  EXPECT_FALSE(cache.find("tool").has_value());
  EXPECT_EQ(cache.find("other"), dir.path() / "other");
}

// Starts `sh -c script` as the leader of a new process group, outside the runner, and waits
// until the script has written its first line (so its traps are in place).
pid_t spawn_group_leader(const char* script) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[0]);
    ::close(fds[1]);
    ::execl("/bin/sh", "sh", "-c", script, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::setpgid(pid, pid);  // also here, so the group exists before we signal it
  ::close(fds[1]);
  char c = 0;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') {
  }
  ::close(fds[0]);
  return pid;
}

TEST(KillProcessTree, TermThenKill) {
  struct Case {
    const char* script;
    int signal;
  };
  const Case cases[] = {
      {"echo ready; exec sleep 30", SIGTERM},
      {"trap '' TERM; echo ready; exec sleep 30", SIGKILL},
  };
  for (const auto& c : cases) {
    const pid_t pid = spawn_group_leader(c.script);
    ASSERT_GT(pid, 0);
    kill_process_tree(pid, milliseconds(200));
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << c.script;
    EXPECT_EQ(WTERMSIG(status), c.signal) << c.script;
  }
}

}  // namespace
}  // namespace sivo
