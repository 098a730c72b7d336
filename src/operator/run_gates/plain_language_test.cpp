#include "operator/run_gates/plain_language.h"
#include "operator/testing/case_rows.h"

#include <gtest/gtest.h>

namespace sivo::operator_ {
namespace {

TEST(PlainLanguage, TheShippedWordListIsThere) {
  EXPECT_GT(english_word_count(), 80'000u);
  EXPECT_TRUE(is_known_word("header"));
  EXPECT_TRUE(is_known_word("buttons")) << "a plural of a known word";
  EXPECT_TRUE(is_known_word("counted"));
  EXPECT_TRUE(is_known_word("making")) << "stem plus e";
  EXPECT_FALSE(is_known_word("blorptex"));
}

TEST(PlainLanguage, GarbledTexts) {
  testing::Row<const char*, bool> cases[] = {
      {"Build the page, then,", true},
      {"Added (a login", true},
      {"the the the result", true},
      {"the the result", false},
      {"Updated the header and fixed the footer links.", false},
      {"read_file write_file bash", false},
      {"It was going to working", false},
      {"The blorptex zanquil frobnate with the vextrol and plinth", true},
      {"I wrote the page and it counts the clicks when you press it.", false},
      // Letters and digits switching back and forth, twice: 2 each. Hex with a lower-case "0x" is
      // a number; "0X" is not that prefix.
      {"abc1def2 xyz3uvw4", true},
      {"0x1a2b 0x3c4d", false},
      {"0X1A2B 0X3C4D", true},
      // A replacement character (2 each), mixed scripts (3), a letter six times in a row (2 each).
      {"caf\uFFFD na\uFFFDve", true},
      {"hello\u043f\u0440\u0438", true},
      {"shalom\u05e9\u05dc", true},
      {"salam\u0633\u0644", true},
      // Armenian letters lie between the Cyrillic and Hebrew blocks and are no other script here.
      {"barev\u0562\u0561", false},
      {"aaaaaah zzzzzzzz", true},
      {"aaaaaah", false},
      // A modal doubled within three words (2) and a dangling last word (1).
      {"It will will be done for the", true},
      {"It will will be done for the page", false},
      {"It will be done for the", false},
  };
  testing::expect_rows(cases, [](const char* text) { return looks_garbled(text); });
}

}  // namespace
}  // namespace sivo::operator_
