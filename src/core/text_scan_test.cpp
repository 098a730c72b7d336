#include "core/text_scan.h"

#include <gtest/gtest.h>

namespace sivo::text {
namespace {

TEST(TextScan, TrimsUnicodeWhiteSpaceOnOneSide) {
  const struct {
    std::string input;
    std::string start;
    std::string end;
  } cases[] = {
      {"  a b  ", "a b  ", "  a b"},
      {"\xC2\xA0\xE3\x80\x80x\xE2\x80\x83", "x\xE2\x80\x83",
       "\xC2\xA0\xE3\x80\x80x"},  // NBSP, ideographic, em space
      {"\xC3\xA9 ", "\xC3\xA9 ", "\xC3\xA9"},
      {" \x80", "\x80", " \x80"},               // a stray continuation byte is not white space
      {"x\xE2\x80", "x\xE2\x80", "x\xE2\x80"},  // an unfinished sequence neither
      {" \t\n", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_start(c.input), c.start) << c.input;
    EXPECT_EQ(trim_end(c.input), c.end) << c.input;
  }
}

TEST(TextScan, CountsOccurrencesWithoutOverlap) {
  const struct {
    std::string_view text;
    std::string_view needle;
    size_t count;
  } cases[] = {
      {"$$ a $$ b $$", "$$", 3},
      {"aaa", "aa", 1},  // left to right, no overlap
      {"aaaa", "aa", 2},
      {"x = 1", "stdin.read(", 0},
      {"", "a", 0},
      {"abc", "", 0},  // an empty needle counts nothing instead of matching everywhere
  };
  for (const auto& c : cases)
    EXPECT_EQ(count_occurrences(c.text, c.needle), c.count) << c.text << " / " << c.needle;
}

TEST(TextScan, DecodesCharactersAndFindsUnfinishedTails) {
  const auto chars = decode_chars("a\xC3\xA9\xF0\x9F\x98\x80\xFF\xE2\x82");
  ASSERT_EQ(chars.size(), 6U);
  EXPECT_EQ(chars[1].cp, U'\u00E9');
  EXPECT_EQ(chars[2].cp, U'\U0001F600');
  EXPECT_EQ(chars[3].cp, U'\uFFFD');
  EXPECT_EQ(chars[4].offset, 8U);  // the unfinished sequence: one character per byte
  EXPECT_EQ(chars[4].size, 1U);

  const struct {
    std::string text;
    size_t tail;
  } tails[] = {
      {"abc", 0},       {"a\xC3", 1}, {"a\xE2\x82", 2}, {"a\xF0\x9F\x98", 3},
      {"a\xC3\xA9", 0}, {"a\xFF", 0}, {"a\xE0\x80", 0},  // an overlong start can never complete
      {"\x80\x80", 0},  {"", 0},
  };
  for (const auto& t : tails) EXPECT_EQ(incomplete_utf8_tail(t.text), t.tail) << t.text.size();
}

TEST(TextScan, LinesAndBlankLines) {
  std::string text = "a\n\n\n\n\nb\n\n\nc";
  squeeze_blank_lines(text);
  EXPECT_EQ(text, "a\n\nb\n\nc");
  const auto lines = split_at_newlines("x\n\ny\n");
  EXPECT_EQ(lines, (std::vector<std::string_view>{"x", "", "y", ""}));
  EXPECT_EQ(join_lines(lines), "x\n\ny\n");
}

TEST(TextScan, SplitsWordsAtUnicodeWhiteSpace) {
  using Words = std::vector<std::string_view>;
  const struct {
    std::string input;
    Words words;
  } cases[] = {
      {"  one two\tthree\n", {"one", "two", "three"}},
      {"a\xC2\xA0"
       "b\xE3\x80\x80"
       "c\xE2\x80\xA9"
       "d",
       {"a", "b", "c", "d"}},                       // NBSP, ideographic, paragraph
      {"x\xE2\x80 y\xFF", {"x\xE2\x80", "y\xFF"}},  // ill-formed bytes belong to their word
      {"\xE2\x80\x8B", {"\xE2\x80\x8B"}},           // a zero-width space is not white space
      {" \t ", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_whitespace(c.input), c.words) << c.input;
  EXPECT_TRUE(is_unicode_space(U'\u0085'));
  EXPECT_FALSE(is_unicode_space(U'\u200B'));
}

}  // namespace
}  // namespace sivo::text
