// A helper program kept running between requests: each request gets its line, a program that
// ends, stalls or floods is given up (with its standard error's tail in the reason) and is not
// asked again, and its group is gone once it fails or its owner lets it go.
#include "core/line_child.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <string>

namespace sivo {
namespace {

ChildSpec shell(std::string script) {
  ChildSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", std::move(script)};
  return spec;
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

TEST(LineChild, AnswersEachRequestInTurnWithOneProgram) {
  auto child = LineChild::start(shell("while read -r l; do echo \"got $l\"; done"));
  ASSERT_TRUE(child) << child.error().message;
  const pid_t pid = (*child)->pid();
  for (const std::string word : {"one", "two", "three"}) {
    auto line = (*child)->exchange(word + "\n", std::chrono::seconds(10));
    ASSERT_TRUE(line) << line.error().message;
    EXPECT_EQ(*line, "got " + word);
  }
  EXPECT_EQ((*child)->pid(), pid);
  // Two lines in one read: the second waits for the next exchange.
  auto twice = LineChild::start(shell("read -r l; echo first; echo second; read -r l; echo third"));
  ASSERT_TRUE(twice);
  EXPECT_EQ(*(*twice)->exchange("a\n", std::chrono::seconds(10)), "first");
  EXPECT_EQ(*(*twice)->exchange("", std::chrono::seconds(10)), "second");
  EXPECT_EQ(*(*twice)->exchange("b\n", std::chrono::seconds(10)), "third");
  child->reset();
  EXPECT_FALSE(alive(pid));
}

TEST(LineChild, AProgramThatEndsStallsOrFloodsIsGivenUp) {
  struct Case {
    const char* name;
    const char* script;
    std::chrono::milliseconds limit;
    size_t cap;
    const char* reason;
    bool ended;
  };
  const Case cases[] = {
      {"ends", "read -r l; echo 'no model here' >&2; exit 3", std::chrono::seconds(10), 1024,
       "ended before it answered: no model here", true},
      {"stalls", "read -r l; read -r never", std::chrono::milliseconds(100), 1024, "did not answer within 100 ms", false},
      {"floods", "read -r l; head -c 5000 /dev/zero | tr '\\0' x; echo", std::chrono::seconds(10), 1000,
       "longer than its cap", false},
      // The whole over-long line, its end included, written before the answer is read.
      {"floods at once", "read -r l; printf '%01200d\\n' 0; read -r never", std::chrono::seconds(10), 1000,
       "longer than its cap", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = LineChild::start(shell(c.script));
    ASSERT_TRUE(child);
    const pid_t pid = (*child)->pid();
    auto line = (*child)->exchange("hello\n", c.limit, c.cap);
    ASSERT_FALSE(line);
    EXPECT_NE(line.error().message.find(c.reason), std::string::npos) << line.error().message;
    EXPECT_FALSE((*child)->usable());
    EXPECT_EQ((*child)->ended(), c.ended);
    EXPECT_FALSE(alive(pid));
    auto again = (*child)->exchange("hello\n", std::chrono::seconds(1));
    ASSERT_FALSE(again);
    EXPECT_NE(again.error().message.find("already failed"), std::string::npos);
  }
}

TEST(LineChild, AWriteToAProgramThatHasEndedFailsWithoutASignal) {
  auto child = LineChild::start(shell("exit 0"));
  ASSERT_TRUE(child);
  // Enough bytes to outlast the pipe's buffer once the reader is gone.
  const std::string big(1 << 20, 'x');
  auto line = (*child)->exchange(big, std::chrono::seconds(10));
  ASSERT_FALSE(line);
  EXPECT_FALSE((*child)->usable());
  EXPECT_TRUE((*child)->ended());
}

TEST(LineChild, AProgramThatCannotStartIsAnError) {
  ChildSpec spec;
  spec.program = "/nonexistent/helper";
  EXPECT_FALSE(LineChild::start(spec));
}

}  // namespace
}  // namespace sivo
