#include "files/text/hashline.h"

#include <gtest/gtest.h>

namespace sivo::files {
namespace {

TEST(Hashline, TagsAreTheTwoLowNibblesOfDjb2) {
  const std::pair<std::string, std::string> cases[] = {{"", "RZ"}, {"a", "WZ"}, {"b", "SZ"}, {"abc", "XN"}};
  for (const auto& [line, tag] : cases) EXPECT_EQ(hashline_tag(line), tag) << line;
  EXPECT_EQ(hashline_text("a\r\nb"), "1#WZ a\n2#SZ b") << "the carriage return is part of the break";
  EXPECT_EQ(hashline_text("a\n\n"), "1#WZ a\n2#RZ ") << "a final break starts no line";
  EXPECT_EQ(hashline_text(""), "");
}

TEST(Hashline, AReplacementKeepsEveryOtherByte) {
  struct Case {
    std::string text;
    uint64_t line;
    std::string tag;
    std::string replacement;
    std::string expected;  // the new text, or the refusal
  };
  const Case cases[] = {
      {"a\r\nb\r\n", 2, "SZ", "B", "a\r\nB\r\n"},          // CRLF and the last break kept
      {"a\nb", 2, "SZ", "B", "a\nB"},                      // no last break stays without one
      {"a\r\nb\r\n", 1, "WZ", "x\ny", "x\r\ny\r\nb\r\n"},  // the new lines take the line's break
      {"a\nb\n", 0, "WZ", "", "\nb\n"},                    // line 0 is the first; empty leaves an empty line
      {"a\nb\n", 1, "wz", "x", "Hash mismatch at line 1: expected wz, got WZ. File was modified."},
      {"a\nb\nc\nd\n", 5, "RZ", "x", "Line 5 does not exist (file has 4 lines)"},
  };
  for (const Case& c : cases) {
    auto got = hashline_replace(c.text, c.line, c.tag, c.replacement);
    EXPECT_EQ(got ? *got : got.error().message, c.expected) << c.text << " line " << c.line;
  }
}

}  // namespace
}  // namespace sivo::files
