#include "core/one_line_summary.h"

#include <gtest/gtest.h>

namespace sivo::text {
namespace {

TEST(OneLineSummary, FoldsWhiteSpaceAndCutsToTheLimit) {
  const std::string long_word(120, 'x');
  // `within`: "..." fits within the limit; otherwise the cut keeps `limit` characters and "..."
  // follows them.
  struct Case {
    std::string text;
    size_t limit;
    bool within;
    std::string expected;
  } cases[] = {
      {" \t\n two \r\n\t words \n ", 80, true, "two words"},
      {long_word, 110, true, std::string(107, 'x') + "..."},
      {std::string(110, 'y'), 110, true, std::string(110, 'y')},
      {"", 80, true, ""},
      {"a\u00a0b\u2003\u2003c\u3000", 80, true, "a b c"},        // no-break, em and ideographic spaces
      {"\u00e9\u00e9\u00e9\u00e9\u00e9", 4, true, "\u00e9..."},  // counts characters, never splits one
      {"abcdef", 1, true, "..."},                                // a limit below 3 counts as 3
      {"ab\xff  cd", 80, true, "ab\xff cd"},                     // a stray byte is kept as a character
      {"a\n\n b", 10, false, "a b"},
      {"one two three", 7, false, "one two..."},
      {"abcdefgh", 7, false, "abcdefg..."},  // one character over: cut, though "..." makes it longer
      {"abcdefg", 7, false, "abcdefg"},
      {"\u00e9\u00e9\u00e9", 1, false, "\u00e9..."},
      {"abc", 0, false, "..."},
  };
  for (const auto& c : cases) {
    const std::string got =
        c.within ? one_line_summary(c.text, c.limit)
                 : one_line_summary(c.text, OneLineRules{.limit = c.limit, .ellipsis_within_limit = false});
    EXPECT_EQ(got, c.expected) << c.text << " limit " << c.limit;
  }
}

}  // namespace
}  // namespace sivo::text
