#include "operator/kernel/failure_signature.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace sivo::operator_::kernel {
namespace {

TEST(FailureSignature, VolatileDetailsDoNotChangeIt) {
  const std::pair<const char*, const char*> same[] = {
      {"Error: cannot open /srv/a/x.js", "Error: cannot open /home/b/y.js"},
      {"fetch failed https://a.test/x", "fetch failed http://b.test/y?z=1"},
      {"failed at line 12", "failed at line 99"},
      {"bind failed port 8080", "bind failed port 9090"},
      {"at 2026-12-19T10:00:00 it broke", "at 2025-01-01T00:00:01 it broke"},
      {"job 0123456789abcdef0123456789abcdef gone", "job fedcba9876543210fedcba9876543210 gone"},
  };
  for (const auto& [a, b] : same) EXPECT_EQ(failure_signature("bash", a), failure_signature("bash", b)) << a;
  EXPECT_EQ(failure_signature(" Bash ", "x"), "bash|x");
  EXPECT_EQ(failure_signature("bash", "src/app.py:12:5"), "bash|<path>");
  EXPECT_EQ(failure_signature("bash", "app.py:12:5"), "bash|<location>");
  EXPECT_EQ(failure_signature("bash", "app.py:12:x"), "bash|app.py_12_x");
  EXPECT_EQ(failure_signature("bash", "port=8080"), "bash|port=<n>");
  EXPECT_EQ(failure_signature("bash", "code 1234"), "bash|code 1234");
  EXPECT_EQ(failure_signature("bash", "   "), "bash|unclassified-failure");
  std::string long_text;
  for (int i = 0; i < 100; ++i) long_text += "word" + std::to_string(i % 10) + " ";
  const std::string cut = failure_signature("bash", long_text);
  EXPECT_EQ(std::count(cut.begin(), cut.end(), ' '), 47) << "48 tokens of 5 bytes reach the 240-byte stop";
}

TEST(FailureSignature, TheBreakerFiresOnTheThirdIdenticalFailure) {
  FailureStreak streak;
  const std::optional<std::string> fail = "ERROR: no such file or directory: /x/index.html";
  EXPECT_FALSE(note_tool_outcome(streak, "read_file", fail, false, "/x/index.html"));
  EXPECT_FALSE(note_tool_outcome(streak, "read_file", fail, false, "/x/index.html"));
  auto third = note_tool_outcome(streak, "read_file", fail, false, "/x/index.html");
  ASSERT_TRUE(third);
  EXPECT_NE(third->find("write_file with path '/x/index.html'"), std::string::npos);
  EXPECT_FALSE(note_tool_outcome(streak, "read_file", fail, false, "/x/index.html"))
      << "the count starts over";
  EXPECT_EQ(streak.stuck_nudges, 1u);

  FailureStreak broken;
  note_tool_outcome(broken, "bash", "boom", false, std::nullopt);
  note_tool_outcome(broken, "bash", std::nullopt, false, std::nullopt);  // a success in between
  note_tool_outcome(broken, "bash", "boom", false, std::nullopt);
  EXPECT_FALSE(note_tool_outcome(broken, "bash", "boom", false, std::nullopt));

  FailureStreak malformed;
  note_tool_outcome(malformed, "write_file", "VALIDATION FAILED: content", true, std::nullopt);
  note_tool_outcome(malformed, "write_file", "VALIDATION FAILED: content", true, std::nullopt);
  auto message = note_tool_outcome(malformed, "write_file", "VALIDATION FAILED: content", true, std::nullopt);
  ASSERT_TRUE(message);
  EXPECT_TRUE(message->starts_with("Your 'write_file' call was malformed the same way 3 times"));
}

}  // namespace
}  // namespace sivo::operator_::kernel
