// The ports the harness hands a test for its nodes and lanes are that test's alone while it runs:
// no other test process, of this test run or of another clone's beside it, is handed one of them,
// whether the node has bound it yet or not.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace sivo::e2e
