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

}  // namespace
}  // namespace sivo::lanes
