// One-line previews (controls read as blanks, 160 characters): control characters, white-space runs
// and the character (not byte) cut.
#include <gtest/gtest.h>

#include "core/one_line_summary.h"
#include "core/text.h"

namespace sivo::text {
namespace {

std::string one_line_preview(std::string_view text) {
  return one_line_summary(text, OneLineRules{.limit = 160, .controls_as_blanks = true});
}

TEST(OneLinePreview, CollapsesControlsAndWhiteSpace) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", ""},
      {"   \t\n ", ""},
      {"a\tb\n\nc   d", "a b c d"},
      {"  lead and trail  ", "lead and trail"},
      {"bell\x07here", "bell here"},
      {"del\x7Fhere", "del here"},
      {"c1\xC2\x85next\xC2\x9F"
       "end",
       "c1 next end"},  // U+0085, U+009F
      {"nbsp\xC2\xA0"
       "and\xE3\x80\x80ideographic",
       "nbsp and ideographic"},
      {"keep \xC3\xA9 accents", "keep \xC3\xA9 accents"},  // U+00E9 is no control
      {"bad \xFF byte", "bad \xFF byte"},
  };
  for (const auto& c : cases) EXPECT_EQ(one_line_preview(c.in), c.want) << c.in;
}

TEST(OneLinePreview, CutsByCharactersAt160) {
  const std::string exact(160, 'x');
  EXPECT_EQ(one_line_preview(exact), exact);

  const std::string over(161, 'y');
  EXPECT_EQ(one_line_preview(over), std::string(157, 'y') + "...");

  // 161 two-byte characters: counted as characters, cut on a character boundary.
  std::string wide;
  for (int i = 0; i < 161; ++i) wide += "\xC3\xA9";
  const std::string got = one_line_preview(wide);
  EXPECT_EQ(char_count(got), 160u);
  EXPECT_TRUE(is_valid_utf8(got));
  EXPECT_EQ(got.substr(got.size() - 3), "...");

  // A collapsed text of exactly 160 characters is not cut, however long it was before.
  const std::string spaced = std::string(80, 'a') + "\n\n\n\t  " + std::string(79, 'b');
  EXPECT_EQ(one_line_preview(spaced), std::string(80, 'a') + " " + std::string(79, 'b'));
}

}  // namespace
}  // namespace sivo::text
