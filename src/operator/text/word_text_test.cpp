#include "operator/text/word_text.h"

#include <gtest/gtest.h>

namespace sivo::operator_ {
namespace {

TEST(RequestWordText, SplitsAtWhiteSpaceAndAtCharactersOfUnspacedScripts) {
  struct Case {
    std::string text, words;
  };
  const Case cases[] = {
      {"move all the videos", "move all the videos "},
      {"  two\tblanks\n", "two blanks "},
      // Chinese and Japanese around English keywords: the keywords stand alone, the script goes.
      {"把videos从/in move到/out", "videos move "},
      {"写真をcopyして", "copy "},
      {"ย้ายphotoไป", "photo "},
      {"a/b c\\d e", "e "},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(request_word_text(c.text), c.words) << c.text;
  EXPECT_TRUE(is_unspaced_script_char(0x4E00));
  EXPECT_TRUE(is_unspaced_script_char(0x20000));
  EXPECT_FALSE(is_unspaced_script_char(U'é'));
  EXPECT_FALSE(is_unspaced_script_char(0x3000));  // the ideographic space is white space, not script
}

}  // namespace
}  // namespace sivo::operator_
