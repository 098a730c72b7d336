// The ports the harness hands a test for its nodes and lanes are that test's alone while it runs:
// no other test process, of this test run or of another clone's beside it, is handed one of them,
// whether the node has bound it yet or not.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "lanes/testing/lane_test_ports.h"
#include "node_harness.h"

namespace sivo::e2e {
namespace {

using namespace std::chrono_literals;

TEST(TestPorts, APortDrawnByOneTestIsNeverHandedToAnotherTestProcess) {
  // Drawn and not bound, as a port is between the test choosing it and its node binding it.
  std::set<uint16_t> mine;
  for (int i = 0; i < 4; ++i) mine.insert(free_port());
  ASSERT_EQ(mine.size(), 4u) << "one process never draws one port twice";

  // Another test process asks for as many ports as the whole range holds: a picker that hands out
  // whatever nothing has bound yet would reach every one of ours.
  const auto [low, high] = lanes::test_ports::quiet_port_range();
  const uint32_t span = high - low + 1;
  TempDir work;
  NodeProcess other({}, work.path(), {SIVO_PORT_DRAWS, std::to_string(span)});
  ASSERT_EQ(other.wait_exit(60s), 0) << other.output().substr(0, 2000);

  std::istringstream lines(other.output());
  size_t drawn = 0;
  std::vector<unsigned> ours_handed;
  for (std::string line; std::getline(lines, line);) {
    const unsigned port = static_cast<unsigned>(std::stoul(line));
    ++drawn;
    EXPECT_TRUE(port >= low && port <= high) << port;
    if (mine.contains(static_cast<uint16_t>(port))) ours_handed.push_back(port);
  }
  EXPECT_EQ(drawn, span);
  EXPECT_TRUE(ours_handed.empty()) << ours_handed.size()
                                   << " of this test's ports went to the other, the first "
                                   << ours_handed.front();
}

// A test that forks a helper which draws ports of its own: while both live, parent and child never
// draw one port. (Once the child has ended, its blocks are free and may be taken again.)
TEST(TestPorts, AForkedChildDrawsNoneOfItsParentsPorts) {
  std::set<uint16_t> parent;
  for (int i = 0; i < 4; ++i) parent.insert(free_port());
  int pipe_fds[2];
  int done_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  ASSERT_EQ(::pipe(done_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_fds[0]);
    ::close(done_fds[1]);
    for (int i = 0; i < 64; ++i) {
      const uint16_t port = free_port();
      if (::write(pipe_fds[1], &port, sizeof port) != sizeof port) ::_exit(1);
    }
    ::close(pipe_fds[1]);
    // Holds its blocks until the parent has drawn its later ports.
    char byte = 0;
    (void)::read(done_fds[0], &byte, 1);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  ::close(done_fds[0]);
  std::vector<uint16_t> drawn;
  uint16_t port = 0;
  while (::read(pipe_fds[0], &port, sizeof port) == sizeof port) drawn.push_back(port);
  ::close(pipe_fds[0]);
  // The parent goes on drawing after the child, the child still alive: none of its ports, earlier or
  // later, is the child's.
  for (int i = 0; i < 64; ++i) parent.insert(free_port());
  ::close(done_fds[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(drawn.size(), 64u);
  for (const uint16_t p : drawn) EXPECT_FALSE(parent.contains(p)) << p;
}

}  // namespace
}  // namespace sivo::e2e
