#include "chat/reply/repetition.h"

#include <gtest/gtest.h>

#include <string>

namespace sivo::chat {
namespace {

constexpr std::string_view kProse =
    "Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor incididunt ut "
    "labore et dolore magna aliqua. Ut enim ad minim veniam, quis nostrud exercitation ullamco "
    "laboris nisi ut aliquip ex ea commodo consequat. Duis aute irure dolor in reprehenderit in "
    "voluptate.";

std::string repeat(std::string_view unit, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += unit;
  return out;
}

TEST(EndsInLoop, PeriodsAndTails) {
  const struct {
    const char* name;
    std::string text;
    bool loops;
  } cases[] = {
      {"239 characters never loop", repeat("ab", 119) + "a", false},
      {"an 8-character unit 40 times", repeat("abcdefg ", 40), true},
      {"a window of white space is not a loop", "Done." + std::string(400, ' '), false},
      {"a period above 120 is caught by the repeated tail",
       repeat("A unit of text well over one hundred and twenty characters long, so that no period "
              "of the window test can match it at all. ",
              8),
       true},
      {"plain prose", std::string(kProse), false},
      {"multi-byte unit counts characters", repeat("\xC3\xA9t\xC3\xA9 ok ", 40), true},
  };
  for (const auto& c : cases) EXPECT_EQ(ends_in_loop(c.text), c.loops) << c.name;
}

TEST(RepeatedTail, NeedsLengthTrimmedSizeAndThreeCopies) {
  const std::string unit = repeat("0123456789", 20);  // exactly the 200-character tail
  EXPECT_EQ(repeated_tail(unit + unit + unit), unit);
  EXPECT_EQ(repeated_tail(unit.substr(0, 199) + unit + unit), std::nullopt);  // 599 characters
  EXPECT_EQ(repeated_tail(std::string(400, 'q') + unit), std::nullopt);       // one copy
  const std::string blank_tail = std::string(180, ' ') + repeat("x", 20);     // 20 characters when trimmed
  EXPECT_EQ(repeated_tail(blank_tail + blank_tail + blank_tail), std::nullopt);
}

TEST(CutRepetition, RemovesTheWholeRepeatedRun) {
  const struct {
    const char* name;
    std::string text;
    std::string expected;
  } cases[] = {
      {"run after an intro", "Intro. " + repeat("I will help. ", 40), "Intro."},
      {"repeated tail keeps its first copy", "Head " + repeat(repeat("0123456789", 20), 3),
       "Head " + repeat("0123456789", 20)},
      {"short text unchanged", "short text", "short text"},
      {"no repetition unchanged", std::string(kProse), std::string(kProse)},
  };
  for (const auto& c : cases) EXPECT_EQ(cut_repetition(c.text), c.expected) << c.name;
}

}  // namespace
}  // namespace sivo::chat
