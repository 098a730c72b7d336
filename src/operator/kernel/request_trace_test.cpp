// The per-turn trace line of a kernel request's shape: the tools, the head (first two messages) and
// every message, each sized in characters of its compact JSON and zero-padded.
#include <gtest/gtest.h>

#include <fstream>

#include "core/testing/temp_dir.h"
#include "operator/kernel/agent_kernel_loop.h"

namespace sivo::operator_::kernel {
namespace {

TEST(RequestTrace, OneLinePerTurnSizedInCharacters) {
  sivo::testing::TempDir dir;
  // Two-byte letters: a byte count would double them.
  const json tools = json::array({{{"name", "\xc3\xa9"}}});                   // [{"name":"é"}]: 14 characters
  const json transcript = json::array({{{"c", "\xc3\xa9\xc3\xa9"}}, {{"c", "a"}}, {{"c", "b"}}});  // 10, 9, 9
  kernel_loop::trace_request_shape(dir.path() / "data", 7, tools, transcript);
  kernel_loop::trace_request_shape(dir.path() / "data", 8, json::array(), json::array());
  std::ifstream trace(dir.path() / "data" / "prefix_trace.log");
  std::string first, second;
  ASSERT_TRUE(std::getline(trace, first));
  ASSERT_TRUE(std::getline(trace, second));
  EXPECT_EQ(first,
            "iter=7 tools=0000000000000014 head=0000000000000020 n=3 | 0:00000010 1:00000009 2:00000009");
  EXPECT_EQ(second, "iter=8 tools=0000000000000002 head=0000000000000000 n=0 | ");
}

}  // namespace
}  // namespace sivo::operator_::kernel
