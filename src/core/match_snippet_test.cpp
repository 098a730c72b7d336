#include "core/match_snippet.h"

#include <gtest/gtest.h>

#include "core/text.h"

namespace sivo::text {
namespace {

const std::string kSnippetEllipsis = "\xE2\x80\xA6";

// 500 bytes of filler with a word at byte 300.
std::string text_with_word_at_300() {
  std::string t(500, 'x');
  for (size_t i = 0; i < t.size(); i += 10) t[i] = ' ';
  t.replace(300, 6, "Target");
  t[0] = 'a';
  t[499] = 'z';
  return t;
}

TEST(MatchSnippet, CutsAroundTheFirstQueryWordThatOccurs) {
  const std::string t = text_with_word_at_300();
  EXPECT_EQ(match_snippet(t, "target", 200), kSnippetEllipsis + t.substr(250, 200) + kSnippetEllipsis);
  // The first word of the query that occurs decides, even when a later one occurs earlier.
  EXPECT_EQ(match_snippet(t, "TARGET a", 200), kSnippetEllipsis + t.substr(250, 200) + kSnippetEllipsis);
  // One-letter words are no words; with none found the text's start is taken.
  EXPECT_EQ(match_snippet(t, "a b c", 200), t.substr(0, 200) + kSnippetEllipsis);
  EXPECT_EQ(match_snippet(t, "missing", 200), t.substr(0, 200) + kSnippetEllipsis);
  // A hit near the start keeps the start.
  EXPECT_EQ(match_snippet("  hello world  ", "world", 11), "hello world");
  EXPECT_EQ(match_snippet(std::string(200, 'q'), "q", 200), std::string(200, 'q'));
  EXPECT_EQ(match_snippet("", "x", 10), "");
}

TEST(MatchSnippet, FindsTheHitInTheOriginalWhereLowerCasingChangesLengths) {
  // "ẞ" (3 bytes) lower-cases to "ß" (2 bytes): offsets in a lower-cased copy run short by one
  // byte per such letter. The cut must still start a quarter before the hit in the original.
  std::string prefix;
  for (int i = 0; i < 100; ++i) prefix += "\xE1\xBA\x9E";  // ẞ
  const std::string t = prefix + " needle " + std::string(300, 'y');
  const std::string out = match_snippet(t, "NEEDLE", 100);
  const size_t hit = t.find("needle");
  ASSERT_NE(out.find("needle"), std::string::npos) << out;
  EXPECT_TRUE(out.starts_with(kSnippetEllipsis));
  // The cut starts at or just after hit - 25 (on a character boundary) and keeps the hit.
  ASSERT_TRUE(out.ends_with(kSnippetEllipsis));
  const std::string body = out.substr(kSnippetEllipsis.size(), out.size() - 2 * kSnippetEllipsis.size());
  EXPECT_EQ(hit - 25, 276u);  // a character boundary of the original
  EXPECT_EQ(t.find(body), hit - 25) << out;
  EXPECT_EQ(body.size(), 100u);
  EXPECT_TRUE(is_valid_utf8(out));
}

// Only ASCII letters are folded to find a word: a letter that lower-cases to an ASCII one in
// Unicode (the Kelvin sign to k, the dotted capital I to i) does not make the match.
TEST(MatchSnippet, OnlyAsciiLettersAreFoldedToFindTheWord) {
  const std::string filler(300, 'y');
  const struct {
    const char* word_in_text;
    const char* query;
    bool found;
  } cases[] = {
      {"KELVIN", "kelvin", true},
      {"\xE2\x84\xAA" "elvin", "kelvin", false},  // Kelvin sign
      {"\xC4\xB0" "stanbul", "istanbul", false},   // dotted capital I
      {"ISTANBUL", "istanbul", true},
  };
  for (const auto& c : cases) {
    const std::string t = filler + " " + c.word_in_text + " " + filler;
    const std::string out = match_snippet(t, c.query, 100);
    EXPECT_EQ(out.starts_with(kSnippetEllipsis), c.found) << c.word_in_text << ": " << out;
    if (!c.found) {
      EXPECT_EQ(out, t.substr(0, 100) + kSnippetEllipsis) << c.word_in_text;
    }
  }
}

TEST(MatchSnippet, BothEndsFallOnCharacterBoundaries) {
  std::string t;
  for (int i = 0; i < 200; ++i) t += "\xC3\xA9";  // é, 2 bytes each
  t += " word ";
  for (int i = 0; i < 200; ++i) t += "\xE2\x82\xAC";  // €, 3 bytes each
  for (size_t max : {7u, 50u, 101u, 199u}) {
    const std::string out = match_snippet(t, "word", max);
    EXPECT_TRUE(is_valid_utf8(out)) << max;
    EXPECT_NE(out.find("word"), std::string::npos) << max;
  }
  EXPECT_TRUE(is_valid_utf8(match_snippet(t, "", 33)));
}

}  // namespace
}  // namespace sivo::text
