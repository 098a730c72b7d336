// Reading a process's exiting state from a process table laid out as /proc lays it out.
#include "lanes/llama_pid.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "core/testing/temp_dir.h"

namespace sivo::lanes {
namespace {

namespace fs = std::filesystem;

TEST(ProcessIsExiting, ReadsTheZombieStateAndTheExitingFlag) {
  struct Case {
    const char* what;
    const char* stat;  // none: no stat file
    bool exiting;
  };
  // The fields after the name: state ppid pgrp session tty tpgid flags ...
  const Case cases[] = {
      {"a sleeping engine", "41 (llama-server) S 1 41 41 0 -1 4194560 220 0 0 0", false},
      {"one that has begun to exit", "41 (llama-server) R 1 41 41 0 -1 4194564 220 0 0 0", true},
      {"a zombie", "41 (llama-server) Z 1 41 41 0 -1 4227340 220 0 0 0", true},
      {"a name holding a parenthesis and a state letter", "41 (a) Z 1 (x) S 1 41 41 0 -1 4194560 2", false},
      {"a cut line", "41 (llama-server) S 1 41", false},
      {"flags that are not a number", "41 (llama-server) S 1 41 41 0 -1 4x 220", false},
      {"no stat at all", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir proc;
    fs::create_directories(proc.path() / "41");
    if (c.stat) std::ofstream(proc.path() / "41" / "stat") << c.stat << "\n";
    EXPECT_EQ(process_is_exiting(41, proc.path()), c.exiting);
  }
  EXPECT_FALSE(process_is_exiting(static_cast<uint32_t>(::getpid()))) << "this test is running";
}

// A process that ends while the table is read leaves files whose read fails (ESRCH); a cmdline that
// is a folder fails its read the same way (EISDIR). Such an entry is passed over, never thrown.
TEST(FindLlamaPidForPort, AnEntryWhoseReadFailsIsPassedOver) {
  testing::TempDir proc;
  fs::create_directories(proc.path() / "41" / "cmdline");
  fs::create_directories(proc.path() / "42");
  const std::string args(
      "llama-server\0--port\0"
      "8123\0",
      25);
  std::ofstream(proc.path() / "42" / "cmdline", std::ios::binary) << args;
  std::optional<uint32_t> found;
  EXPECT_NO_THROW(found = find_llama_pid_for_port(8123, proc.path()));
  EXPECT_EQ(found, std::optional<uint32_t>(42));
  EXPECT_EQ(find_llama_pid_for_port(8124, proc.path()), std::nullopt);
  EXPECT_TRUE(read_process_args(41, proc.path()).empty());
  EXPECT_EQ(read_process_args(42, proc.path()), (std::vector<std::string>{"llama-server", "--port", "8123"}));
}

}  // namespace
}  // namespace sivo::lanes
