// Long-lived children: the process group goes as a whole, children are reaped, stderr lands in
// its file, a program that cannot start is an error, a child bound to its starting thread dies
// with that thread (and a spawner's children live as long as the spawner), and the file-mode mask
// keeps the child's files private.
#include "core/child_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "core/child_spawner.h"
#include "core/testing/temp_dir.h"

namespace sivo {
namespace {

// Alive and not a zombie: an orphaned grandchild may wait as a zombie for a reaper that never
// comes inside a container, which still counts as ended.
bool process_exists(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z' &&
         line[close + 2] != 'X';
}

TEST(ChildProcess, KillTakesTheWholeGroupAndReaps) {
  testing::TempDir dir;
  ChildSpec spec;
  spec.program = "/bin/sh";
  // The shell says it started, then starts a grandchild in the same group and reports its pid (in
  // this order, so the line is written before the test, which waits for the pid, kills the group).
  spec.args = {"-c", "echo started >&2; sleep 60 & echo $! > " + dir.file("grandchild") + "; wait"};
  spec.stderr_file = dir.path() / "err.log";
  auto child = ChildProcess::spawn(spec);
  ASSERT_TRUE(child) << child.error().message;
  const pid_t pid = (*child)->pid();
  EXPECT_EQ(::getpgid(pid), pid);  // a group of its own
  pid_t grandchild = 0;
  for (int i = 0; i < 200 && grandchild == 0; ++i) {
    std::ifstream in(dir.file("grandchild"));
    in >> grandchild;
    if (grandchild == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GT(grandchild, 0);
  EXPECT_FALSE((*child)->try_wait());
  const ChildExit exit = (*child)->kill_and_wait();
  EXPECT_NE(exit.signal, 0);
  EXPECT_FALSE(process_exists(pid));  // reaped, not a zombie
  for (int i = 0; i < 100 && process_exists(grandchild); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(process_exists(grandchild));
  std::ifstream err(spec.stderr_file->string());
  std::string line;
  std::getline(err, line);
  EXPECT_EQ(line, "started");
  EXPECT_EQ((*child)->kill_and_wait().signal, exit.signal);  // again: the same answer
}

TEST(ChildProcess, ExitIsReportedAndEnvironmentApplied) {
  ChildSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", "test \"$SIVO_CHILD_TEST\" = yes && exit 3"};
  spec.env["SIVO_CHILD_TEST"] = "yes";
  auto child = ChildProcess::spawn(spec);
  ASSERT_TRUE(child);
  std::optional<ChildExit> exit;
  for (int i = 0; i < 500 && !exit; ++i) {
    exit = (*child)->try_wait();
    if (!exit) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->exit_code, 3);
  EXPECT_EQ(exit->describe(), "exit status: 3");
}

// With the allow-listed environment a variable of ours outside the list stays out of the child,
// while the list's own (PATH) and the requested changes reach it.
TEST(ChildProcess, AllowListedEnvironmentKeepsOurOtherVariablesOut) {
  ASSERT_EQ(::setenv("SIVO_CHILD_SECRET_TEST", "sk-hidden", 1), 0);
  auto exit_of = [](bool allow_listed) {
    ChildSpec spec;
    spec.program = "/bin/sh";
    spec.args = {"-c", "test -n \"$PATH\" && test \"$SIVO_CHILD_TEST\" = yes || exit 4; "
                       "test -z \"$SIVO_CHILD_SECRET_TEST\" && exit 0 || exit 5"};
    spec.env["SIVO_CHILD_TEST"] = "yes";
    spec.allow_listed_env = allow_listed;
    auto child = ChildProcess::spawn(spec);
    std::optional<ChildExit> exit;
    for (int i = 0; child && i < 500 && !exit; ++i) {
      exit = (*child)->try_wait();
      if (!exit) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return exit ? exit->exit_code : -2;
  };
  const int listed = exit_of(true);
  const int whole = exit_of(false);
  ::unsetenv("SIVO_CHILD_SECRET_TEST");
  EXPECT_EQ(listed, 0);
  EXPECT_EQ(whole, 5) << "without the allow-list our variable reaches the child";
}

TEST(ChildProcess, MissingProgramIsAnError) {
  ChildSpec spec;
  spec.program = "/nonexistent/engine";
  auto child = ChildProcess::spawn(spec);
  ASSERT_FALSE(child);
  EXPECT_NE(child.error().message.find("No such file"), std::string::npos);
}

// Polls the child for up to `limit`; its exit, or nothing while it still runs.
std::optional<ChildExit> exit_within(ChildProcess& child, std::chrono::milliseconds limit) {
  for (auto waited = std::chrono::milliseconds(0); waited < limit; waited += std::chrono::milliseconds(10)) {
    if (auto exit = child.try_wait()) return exit;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

ChildSpec sleeper(int death_signal) {
  ChildSpec spec;
  spec.program = "/bin/sleep";
  spec.args = {"60"};
  spec.parent_death_signal = death_signal;
  return spec;
}

TEST(ChildProcess, ParentDeathSignalFollowsTheStartingThread) {
  struct Case {
    const char* name;
    int death_signal;
    bool dies_with_thread;
  };
  for (const Case& c : {Case{"bound", SIGKILL, true}, Case{"unbound", 0, false}}) {
    SCOPED_TRACE(c.name);
    Result<std::unique_ptr<ChildProcess>> child = fail("not started");
    // A short-lived thread starts the child and ends.
    std::thread([&] { child = ChildProcess::spawn(sleeper(c.death_signal)); }).join();
    ASSERT_TRUE(child) << child.error().message;
    auto exit = exit_within(**child, std::chrono::seconds(c.dies_with_thread ? 5 : 1));
    if (c.dies_with_thread) {
      ASSERT_TRUE(exit);
      EXPECT_EQ(exit->signal, SIGKILL);
    } else {
      EXPECT_FALSE(exit);
      EXPECT_EQ((*child)->kill_and_wait().signal, SIGTERM);
    }
  }
}

TEST(ChildProcess, SpawnerChildOutlivesTheCallingThreadAndEndsWithTheSpawner) {
  std::unique_ptr<ChildProcess> child;
  {
    ChildSpawner spawner;
    std::thread([&] {
      auto started = spawner.spawn(sleeper(SIGKILL));
      ASSERT_TRUE(started) << started.error().message;
      child = std::move(*started);
    }).join();
    ASSERT_TRUE(child);
    EXPECT_FALSE(exit_within(*child, std::chrono::seconds(1)))
        << "the child died with the thread that asked for it";
    auto missing = spawner.spawn(ChildSpec{.program = "/nonexistent/engine"});
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message.find("No such file"), std::string::npos);
  }
  auto exit = exit_within(*child, std::chrono::seconds(5));
  ASSERT_TRUE(exit) << "the child outlived its spawner";
  EXPECT_EQ(exit->signal, SIGKILL);
}

TEST(ChildProcess, FileModeMaskAndStderrFileKeepTheChildsFilesPrivate) {
  testing::TempDir dir;
  const auto err_log = dir.path() / "err.log";
  // A log left by an earlier run with a looser mode.
  { std::ofstream(err_log) << "old"; }
  ::chmod(err_log.c_str(), 0644);
  ChildSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", "echo data > made.txt"};
  spec.working_dir = dir.path();
  spec.stderr_file = err_log;
  spec.file_mode_mask = 077;
  auto child = ChildProcess::spawn(spec);
  ASSERT_TRUE(child) << child.error().message;
  auto exit = exit_within(**child, std::chrono::seconds(5));
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->exit_code, 0);
  for (const auto& path : {dir.path() / "made.txt", err_log}) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
  }
}

// Piped standard streams: what we write reaches the child's stdin, its stdout and stderr reach us
// apart, and a child started without pipes hands out none.
TEST(ChildProcess, PipedStdioReachesTheChild) {
  ChildSpec spec{.program = "/bin/sh", .args = {"-c", "read line; echo \"got $line\"; echo oops >&2"}};
  spec.pipe_stdio = true;
  auto child = ChildProcess::spawn(spec);
  ASSERT_TRUE(child) << child.error().message;
  UniqueFd in = (*child)->take_stdin();
  UniqueFd out = (*child)->take_stdout();
  UniqueFd err = (*child)->take_stderr();
  ASSERT_TRUE(in.valid() && out.valid() && err.valid());
  EXPECT_FALSE((*child)->take_stdin().valid()) << "taken once";
  ASSERT_EQ(::write(in.get(), "hello\n", 6), 6);
  in.reset();
  auto read_all = [](int fd) {
    std::string text;
    char block[256];
    for (ssize_t n; (n = ::read(fd, block, sizeof block)) > 0;) text.append(block, static_cast<size_t>(n));
    return text;
  };
  EXPECT_EQ(read_all(out.get()), "got hello\n");
  EXPECT_EQ(read_all(err.get()), "oops\n");
  EXPECT_EQ((*child)->kill_and_wait().exit_code, 0);

  auto plain = ChildProcess::spawn(ChildSpec{.program = "/bin/true"});
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_FALSE((*plain)->take_stdout().valid());
}

}  // namespace
}  // namespace sivo
