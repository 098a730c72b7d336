#include "tools/mcp/mcp_stdio.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/text.h"

namespace sivo::tools {
namespace {

using nlohmann::json;
using std::chrono::steady_clock;

std::unique_ptr<McpChildSession> start_shell(const std::string& script) {
  auto session = McpChildSession::start({"/bin/sh", {"-c", script}, {}});
  EXPECT_TRUE(session) << (session ? "" : session.error().message);
  return session ? std::move(*session) : nullptr;
}

steady_clock::time_point soon() { return steady_clock::now() + std::chrono::seconds(20); }

const json kRequest = {{"jsonrpc", "2.0"}, {"id", 7}, {"method", "tools/list"}};

TEST(McpStdio, SkipsNotificationsAndReturnsTheAnswer) {
  // The server echoes our request back inside its answer, after a notification, a blank line,
  // a line that is not JSON and an answer to another request.
  auto session = start_shell(
      "read line; echo '{\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\"}'; echo; "
      "echo 'starting up'; echo '{\"id\":6,\"result\":\"other\"}'; "
      "printf '{\"jsonrpc\":\"2.0\",\"id\":7,\"result\":%s}\\n' \"$line\"; cat >/dev/null");
  ASSERT_TRUE(session);
  ASSERT_TRUE(mcp_stdio_send(session->stdin_fd(), "demo", kRequest));
  const auto result = mcp_stdio_await_response(*session, "demo", 7, SystemClock::instance(), soon());
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(*result, kRequest);
}

TEST(McpStdio, AnswersWithoutResultAndErrors) {
  struct Case {
    const char* answer;
    bool ok;
    std::string expected;  // the result as JSON text, or the error message
  };
  const Case cases[] = {
      {R"({"id":7})", true, "null"},
      {R"({"id":7,"result":{"tools":[]}})", true, R"({"tools":[]})"},
      {R"({"id":7,"error":{"code":-32601,"message":"no such method"}})", false,
       R"(MCP server `demo` refused: {"code":-32601,"message":"no such method"})"},
  };
  for (const auto& c : cases) {
    auto session = start_shell(std::string("read line; echo '") + c.answer + "'; cat >/dev/null");
    ASSERT_TRUE(session);
    ASSERT_TRUE(mcp_stdio_send(session->stdin_fd(), "demo", kRequest));
    const auto result = mcp_stdio_await_response(*session, "demo", 7, SystemClock::instance(), soon());
    ASSERT_EQ(result.has_value(), c.ok) << c.answer;
    EXPECT_EQ(c.ok ? result->dump() : result.error().message, c.expected);
  }
}

TEST(McpStdio, ServerThatExitsIsQuoted) {
  auto session = start_shell("echo '  usage: demo-server --port N  ' >&2; exit 2");
  ASSERT_TRUE(session);
  const auto result = mcp_stdio_await_response(*session, "demo", 1, SystemClock::instance(), soon());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message,
            "MCP server `demo` stopped before answering. It said: usage: demo-server --port N");

  // The server closes its stdin itself before it ends, so that the write below cannot race the
  // kernel's release of the pipe at exit.
  auto silent = start_shell("exec 0<&-; exit 0");
  ASSERT_TRUE(silent);
  const auto quiet = mcp_stdio_await_response(*silent, "demo", 1, SystemClock::instance(), soon());
  ASSERT_FALSE(quiet);
  EXPECT_EQ(quiet.error().message, "MCP server `demo` stopped before answering.");
  // Writing to it now fails with a message instead of a signal.
  const auto sent = mcp_stdio_send(silent->stdin_fd(), "demo", kRequest);
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().message.starts_with("MCP server `demo` stopped listening: "))
      << sent.error().message;
}

TEST(McpStdio, DeadlineMessages) {
  auto silent = start_shell("cat >/dev/null");
  ASSERT_TRUE(silent);
  const auto late =
      mcp_stdio_await_response(*silent, "demo", 1, SystemClock::instance(), steady_clock::now());
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message,
            "MCP server `demo` did not answer in time. " + std::string(kMcpTimeoutAdvice));
  EXPECT_EQ(kMcpTimeoutAdvice.size(), 130u);

  // A tail of our own makes the quoted variant without waiting for a child to write.
  McpLineChannel lines;
  McpStderrTail tail;
  tail.append("  downloading package...\n");
  const auto quoted =
      mcp_stdio_await_response(lines, tail, "demo", 1, SystemClock::instance(), steady_clock::now());
  ASSERT_FALSE(quoted);
  EXPECT_EQ(quoted.error().message, "MCP server `demo` did not answer in time. " +
                                        std::string(kMcpTimeoutAdvice) + " It said: downloading package...");
}

TEST(McpStdio, TheDeadlineIsReadOnTheGivenClock) {
  // A server that says nothing: the wait ends when the given clock passes the deadline, an hour
  // away on it, though little real time passes.
  McpLineChannel lines;
  McpStderrTail tail;
  ManualClock clock;
  const auto deadline = clock.steady_now() + std::chrono::hours(1);
  auto waiting = std::async(
      std::launch::async, [&] { return mcp_stdio_await_response(lines, tail, "demo", 1, clock, deadline); });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
      << "it must not give up before the deadline";
  clock.advance(std::chrono::hours(2));
  const bool ended = waiting.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  if (!ended) lines.close();  // lets the call return, so the test can report instead of hang
  const auto result = waiting.get();
  ASSERT_TRUE(ended) << "the deadline was not read on the given clock";
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message,
            "MCP server `demo` did not answer in time. " + std::string(kMcpTimeoutAdvice));
}

TEST(McpStdio, ChildThatLogsALot) {
  // 10,000 bytes of logs on stderr, then the server ends.
  auto session =
      start_shell("i=0; while [ $i -lt 1000 ]; do printf 'log line %d\\n' $((i % 10)) >&2; i=$((i+1)); done");
  ASSERT_TRUE(session);
  const auto result = mcp_stdio_await_response(*session, "demo", 1, SystemClock::instance(), soon());
  ASSERT_FALSE(result);
  const std::string tail = session->stderr_tail().text();
  EXPECT_EQ(tail.size(), 2000u);
  EXPECT_TRUE(tail.ends_with("log line 9\n"));
}

}  // namespace
}  // namespace sivo::tools
