#include "tools/mcp/mcp_child_session.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "core/text.h"

namespace sivo::tools {
namespace {

using std::chrono::steady_clock;

TEST(McpChildSession, StderrTailKeepsTheLastWholeCharacters) {
  // 3,334 three-byte characters (10,002 bytes) through a pipe, so the 4,096-byte blocks split
  // characters and the 2,000-byte cut lands inside one.
  std::string euros;
  for (int i = 0; i < 3334; ++i) euros += "\xE2\x82\xAC";
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::thread writer([&] {
    size_t off = 0;
    while (off < euros.size()) {
      const size_t chunk = std::min<size_t>(1000, euros.size() - off);
      if (::write(fds[1], euros.data() + off, chunk) <= 0) break;
      off += chunk;
    }
    ::close(fds[1]);
  });
  McpStderrTail tail;
  drain_mcp_stderr(fds[0], tail);
  writer.join();
  ::close(fds[0]);
  const std::string kept = tail.text();
  EXPECT_EQ(kept.size(), 1998u);
  EXPECT_TRUE(text::is_valid_utf8(kept));
  EXPECT_EQ(kept, euros.substr(euros.size() - 1998));
  EXPECT_TRUE(tail.wait_finished(steady_clock::now()));
}

TEST(McpChildSession, StdoutLinesThenClosed) {
  auto session = McpChildSession::start({"sh", {"-c", "printf 'one\\ntwo\\r\\nlast'"}, {}});
  ASSERT_TRUE(session) << session.error().message;
  const auto deadline = steady_clock::now() + std::chrono::seconds(20);
  std::vector<std::string> got;
  std::string line;
  while ((*session)->lines().next(deadline, line) == McpLineChannel::Wait::line) got.push_back(line);
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two\r", "last"}));
  EXPECT_FALSE(McpChildSession::start({"no-such-program-here", {}, {}}));
}

}  // namespace
}  // namespace sivo::tools
