#include "core/one_line_summary.h"

#include <gtest/gtest.h>

namespace sivo::text {
namespace {

TEST(OneLineSummary, FoldsWhiteSpaceAndCutsToTheLimit) {
  const std::string long_word(120, 'x');
  struct Case {
    std::string text;
    size_t limit;
    std::string expected;
  } cases[] = {
      {" \t\n two \r\n\t words \n ", 80, "two words"},
      {long_word, 110, std::string(107, 'x') + "..."},
      {std::string(110, 'y'), 110, std::string(110, 'y')},
      {"", 80, ""},
      {"a\u00a0b\u2003\u2003c\u3000", 80, "a b c"},        // no-break, em and ideographic spaces
      {"\u00e9\u00e9\u00e9\u00e9\u00e9", 4, "\u00e9..."},  // counts characters, never splits one
      {"abcdef", 1, "..."},                                // a limit below 3 counts as 3
      {"ab\xff  cd", 80, "ab\xff cd"},                     // a stray byte is kept as a character
  };
  for (const auto& c : cases) EXPECT_EQ(one_line_summary(c.text, c.limit), c.expected) << c.text;
}

// The cut that keeps `limit` characters and puts "..." after them.
TEST(OneLineSummary, EllipsisAfterTheLimit) {
  struct Case {
    std::string text;
    size_t limit;
    std::string expected;
  } cases[] = {
      {"a\n\n b", 10, "a b"},
      {"one two three", 7, "one two..."},
      {"abcdefgh", 7, "abcdefg..."},  // one character over: cut, though "..." makes it longer
      {"abcdefg", 7, "abcdefg"},
      {"\u00e9\u00e9\u00e9", 1, "\u00e9..."},
      {"abc", 0, "..."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(one_line_summary(c.text, OneLineRules{.limit = c.limit, .ellipsis_within_limit = false}),
              c.expected)
        << c.text;
}

}  // namespace
}  // namespace sivo::text
