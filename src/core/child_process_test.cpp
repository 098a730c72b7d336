// Long-lived children: the process group goes as a whole, children are reaped, stderr lands in
// its file, and a program that cannot start is an error.
#include "core/child_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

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
  // The shell starts a grandchild in the same group and reports its pid.
  spec.args = {"-c", "sleep 60 & echo $! > " + dir.file("grandchild") + "; echo started >&2; wait"};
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

TEST(ChildProcess, MissingProgramIsAnError) {
  ChildSpec spec;
  spec.program = "/nonexistent/engine";
  auto child = ChildProcess::spawn(spec);
  ASSERT_FALSE(child);
  EXPECT_NE(child.error().message.find("No such file"), std::string::npos);
}

}  // namespace
}  // namespace sivo
