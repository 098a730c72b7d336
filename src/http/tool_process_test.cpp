#include "http/tool_process.h"

#include <gtest/gtest.h>

namespace sivo::http {
namespace {

using namespace std::chrono_literals;

TEST(ToolProcess, CollectsOutputAndExitCode) {
  auto out = run_tool({"sh", "-c", "echo hello; echo noise >&2; exit 3"}, 10s);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->exit_code, 3);
  EXPECT_EQ(out->stdout_text, "hello\n");
}

TEST(ToolProcess, MissingToolIsNotStarted) {
  EXPECT_FALSE(run_tool({"sivo-no-such-tool-here"}, 10s));
  EXPECT_FALSE(run_tool({}, 10s));
}

TEST(ToolProcess, OutputIsCappedAndStdinIsClosed) {
  auto out = run_tool({"sh", "-c", "cat; head -c 5000 /dev/zero"}, 10s, 100);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->exit_code, 0);
  EXPECT_EQ(out->stdout_text.size(), 100u);
}

TEST(ToolProcess, TimeLimitEndsAToolThatKeepsRunning) {
  // The shell's child keeps the pipe open, so reading alone would wait for it.
  auto out = run_tool({"sh", "-c", "sleep 30 & sleep 30"}, 200ms);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->exit_code, -1);
}

}  // namespace
}  // namespace sivo::http
