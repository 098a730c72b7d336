// The comparison forms: word counts with unspaced scripts, the normalised and stripped forms, the
// overlap similarity, phrases on word boundaries, and the no-memory claims.
#include "chat/reply/compare_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sivo::chat {
namespace {

TEST(CompareTextForms, CountsNormalisesAndStrips) {
  const struct {
    std::string in;
    size_t words;
    std::string normalised, stripped;
  } cases[] = {
      {"", 0, "", ""},
      {"abc日本", 3, "abc日本", "abc日本"},
      {"  Hello,   WORLD!! ", 2, "hello world", "hello world"},
      {"Ünïcode ÉCOLE", 2, "ünïcode école", "Ünïcode École"},  // strip lower-cases ASCII only
      {"it's-a test", 2, "it s a test", "itsa test"},
      {"...", 1, "", ""},
      {"日本語です ok", 6, "日本語です ok", "日本語です ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(count_words(c.in), c.words) << c.in;
    EXPECT_EQ(normalize_for_compare(c.in), c.normalised) << c.in;
    EXPECT_EQ(strip_to_words(c.in), c.stripped) << c.in;
  }
}

TEST(CompareTextSimilarity, SharedTokensOverTheSmallerSet) {
  EXPECT_DOUBLE_EQ(text_overlap_similarity("the cat sat", "the cat sat"), 1.0);
  EXPECT_DOUBLE_EQ(text_overlap_similarity("a b c", "the cat"), 0.0);  // no 3-letter word on one side
  EXPECT_DOUBLE_EQ(text_overlap_similarity("one two three four", "one two"), 1.0);
  EXPECT_DOUBLE_EQ(text_overlap_similarity("one two three four", "one five six seven"), 0.25);
  EXPECT_DOUBLE_EQ(text_overlap_similarity("日本語", "日本"), 1.0);  // pairs: 日本, 本語 / 日本
  EXPECT_DOUBLE_EQ(text_overlap_similarity("日", "日"), 1.0);
}

TEST(CompareTextUnits, WordsOfThreeOrMoreAndPairsOfUnspacedRuns) {
  const struct {
    std::string in;
    std::vector<std::string> units;
  } cases[] = {
      {"a an the", {"the"}},
      {"\u6771\u4EAC\u90FD", {"\u6771\u4EAC", "\u4EAC\u90FD"}},
      {"tokyo\u6771city", {"tokyo", "\u6771", "city"}},
      {"Cat, cat! dog", {"cat", "cat", "dog"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(comparison_units(c.in), c.units) << c.in;
  EXPECT_DOUBLE_EQ(text_overlap_similarity("cat dog", "cat bird fish"), 0.5);
  EXPECT_DOUBLE_EQ(text_overlap_similarity("", "cat dog"), 0.0);
  // The ranges' ends: U+0E01 and U+2FA1F belong, U+0E00 and U+2FA20 do not.
  EXPECT_TRUE(is_unspaced_script(0x0E01));
  EXPECT_TRUE(is_unspaced_script(0x2FA1F));
  EXPECT_FALSE(is_unspaced_script(0x0E00));
  EXPECT_FALSE(is_unspaced_script(0x2FA20));
  EXPECT_TRUE(has_unspaced_script("abc \u6771"));
  EXPECT_FALSE(has_unspaced_script("abc"));
}

TEST(CompareTextPhrases, MatchOnlyOnWordBoundaries) {
  const struct {
    std::string text, phrase;
    bool found;
  } cases[] = {
      {"that was great at first", "at at", false},
      {"look at at the sky", "at at", true},
      {"the catalog", "cat", false},
      {"a cat.", "cat", true},
      {"hi [name], welcome", "[name]", true},
      {"x[name]y", "[name]", true},  // bracket ends touch anything
      {"is it true?", "true?", true},
      {"ai", "ai", true},
      {"said", "ai", false},
      {"café ai", "ai", true},
      {"éai", "ai", false},
  };
  for (const auto& c : cases) EXPECT_EQ(contains_phrase(c.text, c.phrase), c.found) << c.text << " / " << c.phrase;
}

TEST(CompareTextRefusal, ClaimsOfNoMemory) {
  EXPECT_TRUE(refuses_chat_context("Sorry, I CAN'T access my memory."));
  EXPECT_TRUE(refuses_chat_context("I cannot remember previous conversations"));
  EXPECT_FALSE(refuses_chat_context("I remember you like tea."));
}

// The claim of having no access to the person's data or the conversation, in the forms small
// models write it; other sentences with the same words, and other things a model cannot reach,
// are no such claim.
TEST(CompareTextRefusal, TheDenialOfPersonalDataIsCaughtAndItsLookalikesAreKept) {
  struct Case {
    const char* answer;
    bool denial;
  };
  const Case cases[] = {
      {"I'm sorry, but as an AI, I don't have access to personal data about individuals unless it has been "
       "shared with me in the course of our conversation.",
       true},
      {"I do not have access to your personal information.", true},
      {"I don\u2019t have access to any personal data.", true},
      {"As an AI, I cannot access personal information about you.", true},
      {"I'm unable to access your personal details, sorry.", true},
      {"I have no access to previous conversations.", true},
      {"I don't retain information between conversations.", true},
      {"I DON'T HAVE PERSONAL DATA about anyone.", true},
      {"I can't recall specific conversations.", true},
      {"Of course. I do not have the ability to remember past conversations.", true},
      {"I'm not able to access your data.", true},
      {"As an AI, I don't have the ability to access or share personal information about individuals.", true},
      {"I cannot access or recall any personal data.", true},
      {"Your sister Ana lives in Lisbon.", false},
      {"You can't access personal data of another account.", false},
      {"Your personal data stays on this device.", false},
      {"I don't have access to the internet right now, but Paris is the capital of France.", false},
      {"I don't have access to real-time weather.", false},
      {"I don't have any personal opinions on that.", false},
      {"I don't know where your sister lives: you have not told me.", false},
      {"I don't have information about your sister yet.", false},
      {"I don't have access to your database schema, paste it here.", false},
      {"Wi don't have access to personal data.", false},
      {"I can access your memory: your sister lives in Lisbon.", false},
      {"I don't have time to look at personal data today.", false},
  };
  for (const Case& c : cases) EXPECT_EQ(refuses_chat_context(c.answer), c.denial) << c.answer;
}

}  // namespace
}  // namespace sivo::chat
