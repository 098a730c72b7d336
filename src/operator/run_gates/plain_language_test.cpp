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
  };
  testing::expect_rows(cases, [](const char* text) { return looks_garbled(text); });
}

}  // namespace
}  // namespace sivo::operator_
