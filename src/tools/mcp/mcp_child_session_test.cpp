#include "tools/mcp/mcp_child_session.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "core/testing/temp_dir.h"
#include "core/text.h"

namespace sivo::tools {
namespace {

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
  EXPECT_TRUE(tail.wait_finished_within(std::chrono::seconds(0)));
}

TEST(McpChildSession, StdoutLinesThenClosed) {
  auto session = McpChildSession::start({"sh", {"-c", "printf 'one\\ntwo\\r\\nlast'"}, {}});
  ASSERT_TRUE(session) << session.error().message;
  std::vector<std::string> got;
  std::string line;
  while ((*session)->lines().next_within(std::chrono::seconds(20), line) == McpLineChannel::Wait::line)
    got.push_back(line);
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two\r", "last"}));
  EXPECT_FALSE(McpChildSession::start({"no-such-program-here", {}, {}}));
}

// Stopping a server: the end of its input, SIGTERM to its group with a grace period to finish,
// then SIGKILL for one that does not go; the child is gone (reaped) when the session is.
TEST(McpChildSession, StopGivesTheServerItsGracePeriod) {
  struct Case {
    const char* name;
    const char* on_term;    // the shell's TERM trap
    const char* file_says;  // what the trap left in the file; empty: no file
  };
  const Case cases[] = {
      {"a server that cleans up on SIGTERM", "echo stopped > \"$0\"; exit 0", "stopped\n"},
      {"a server that ignores SIGTERM", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sivo::testing::TempDir dir;
    const std::string file = dir.file("stopped.txt");
    // Input is not read, so only the signal ends the loop; "ready" says the trap is in place.
    const std::string script =
        std::string("trap '") + c.on_term + "' TERM; echo ready; while :; do sleep 0.05; done";
    auto session = McpChildSession::start({"sh", {"-c", script, file}, {}});
    ASSERT_TRUE(session) << session.error().message;
    std::string line;
    ASSERT_EQ((*session)->lines().next_within(std::chrono::seconds(20), line), McpLineChannel::Wait::line);
    ASSERT_EQ(line, "ready");
    const pid_t pid = (*session)->pid();
    session->reset();
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
    if (*c.file_says) {
      EXPECT_EQ(sivo::testing::read_file(file), c.file_says);
    } else {
      EXPECT_FALSE(std::filesystem::exists(file));
    }
  }
}

}  // namespace
}  // namespace sivo::tools
