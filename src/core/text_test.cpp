#include "core/text.h"

#include <gtest/gtest.h>

#include <cctype>
#include <tuple>
#include <vector>

namespace sivo::text {
namespace {

using namespace std::string_view_literals;

constexpr std::string_view kFffd = "\xEF\xBF\xBD";

TEST(TextUtf8, ValidityCountsAndLossyReplacement) {
  struct Case {
    std::string_view input;
    bool valid;
    size_t chars;
    std::string lossy;
  };
  const std::string f(kFffd);
  const Case cases[] = {
      {"", true, 0, ""},
      {"abc", true, 3, "abc"},
      {"h\xC3\xA9llo", true, 5, "h\xC3\xA9llo"},
      {"\xE6\x97\xA5\xE6\x9C\xAC", true, 2, "\xE6\x97\xA5\xE6\x9C\xAC"},
      {"\xF0\x9F\x98\x80", true, 1, "\xF0\x9F\x98\x80"},
      {"nul\0x"sv, true, 5, std::string("nul\0x", 5)},
      {"\xFF", false, 1, f},
      {"a\xE2\x82", false, 2, "a" + f},               // cut-off sequence counts once
      {"\xC0\xAF", false, 2, f + f},                  // overlong form: two bad bytes
      {"\xED\xA0\x80", false, 3, f + f + f},          // surrogate half
      {"\xF4\x90\x80\x80", false, 4, f + f + f + f},  // above U+10FFFF
      {"\xE0\x80\xAF", false, 3, f + f + f},          // overlong three-byte form
      // The example of the Unicode standard for substituting maximal subparts.
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", false, 10,
       "a" + f + f + f + "b" + f + "c" + f + f + "d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.input));
    EXPECT_EQ(is_valid_utf8(c.input), c.valid);
    EXPECT_EQ(char_count(c.input), c.chars);
    EXPECT_EQ(lossy_utf8(c.input), c.lossy);
    EXPECT_TRUE(is_valid_utf8(lossy_utf8(c.input)));
  }
}

TEST(TextUtf8, PrefixesNeverSplitASequence) {
  struct Case {
    std::string_view input;
    size_t n;
    std::string_view by_chars;  // utf8_prefix_chars(input, n)
    std::string_view by_bytes;  // utf8_safe_cut_bytes(input, n)
  };
  const Case cases[] = {
      {"h\xC3\xA9llo", 0, "", ""},
      {"h\xC3\xA9llo", 1, "h", "h"},
      {"h\xC3\xA9llo", 2, "h\xC3\xA9", "h"},
      {"h\xC3\xA9llo", 3, "h\xC3\xA9l", "h\xC3\xA9"},
      {"h\xC3\xA9llo", 100, "h\xC3\xA9llo", "h\xC3\xA9llo"},
      {"\xF0\x9F\x98\x80x", 1, "\xF0\x9F\x98\x80", ""},
      {"\xF0\x9F\x98\x80x", 4, "\xF0\x9F\x98\x80x", "\xF0\x9F\x98\x80"},
      {"", 5, "", ""},
      // A bad byte is one character and one boundary of its own.
      {"a\xFF\xC3\xA9", 2, "a\xFF", "a\xFF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.input) + " n=" + std::to_string(c.n));
    EXPECT_EQ(utf8_prefix_chars(c.input, c.n), c.by_chars);
    EXPECT_EQ(utf8_safe_cut_bytes(c.input, c.n), c.by_bytes);
  }
}

TEST(TextUtf8, TruncateCharsMarked) {
  struct Case {
    std::string_view input;
    size_t max;
    std::string_view expected;
  };
  const Case cases[] = {
      {"abcdef", 4, "abcd\u2026[truncated 2 chars]"},
      {"abc", 3, "abc"},
      {"abc", 10, "abc"},
      {"", 0, ""},
      {"ab", 0, "\u2026[truncated 2 chars]"},
      // Counted in characters, not bytes: five characters, fifteen bytes.
      {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xA7\xE3\x81\x99", 2,
       "\xE6\x97\xA5\xE6\x9C\xAC\u2026[truncated 3 chars]"},
      {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xA7\xE3\x81\x99", 5,
       "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xA7\xE3\x81\x99"},
  };
  for (const auto& c : cases) EXPECT_EQ(truncate_chars_marked(c.input, c.max), c.expected) << c.input;
}

TEST(TextCase, LowerCasing) {
  struct Case {
    std::string_view input;
    std::string_view unicode;  // to_lower
    std::string_view ascii;    // ascii_lower
  };
  const Case cases[] = {
      {"Hello World 42", "hello world 42", "hello world 42"},
      {"\xC3\x80\xC3\x89\xC3\x8E", "\xC3\xA0\xC3\xA9\xC3\xAE", "\xC3\x80\xC3\x89\xC3\x8E"},  // ÀÉÎ
      {"\xC4\xB0", "i\xCC\x87", "\xC4\xB0"},  // İ lower-cases to i + combining dot above
      // ΟΔΟΣ: the last sigma takes its final form.
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82",
       "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3"},
      {"\xD0\x9F\xD0\xA0\xD0\x98", "\xD0\xBF\xD1\x80\xD0\xB8", "\xD0\x9F\xD0\xA0\xD0\x98"},  // ПРИ
      {"A\xFF", "a\xEF\xBF\xBD", "a\xFF"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_lower(c.input), c.unicode) << c.input;
    EXPECT_EQ(ascii_lower(c.input), c.ascii) << c.input;
  }
}

TEST(TextCase, UpperCasingMapsFullUnicode) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"alice smith 42", "ALICE SMITH 42"},
      {"stra\xC3\x9F" "e", "STRASSE"},                         // ß becomes two letters
      {"\xC3\xA9lodie", "\xC3\x89LODIE"},                      // é
      {"\xD0\xBF\xD1\x80\xD0\xB8", "\xD0\x9F\xD0\xA0\xD0\x98"},  // при
      {"a\xFF", "A\xEF\xBF\xBD"},
      {"", ""},
  };
  for (const auto& [input, upper] : cases) EXPECT_EQ(to_upper(input), upper) << input;
}

// Case-insensitive equality agrees with comparing the ascii_lower forms, and folds nothing else.
TEST(TextCase, AsciiCaseInsensitiveEquality) {
  const std::tuple<std::string_view, std::string_view, bool> cases[] = {
      {"Accept-Encoding", "accept-encoding", true},
      {"VARY", "vary", true},
      {"vary", "VarY", true},
      {"", "", true},
      {"vary", "vary ", false},
      {"vary", "var", false},
      {"origin", "0rigin", false},
      {"@", "`", false},  // the neighbours of 'A' and 'a' are not letters
      {"[", "{", false},
      {"Z", "z", true},
      {"\xC3\x80", "\xC3\xA0", false},  // non-ASCII letters keep their case
      {"x\xFF", "X\xFF", true},
  };
  for (const auto& [a, b, equal] : cases) {
    EXPECT_EQ(ascii_iequals(a, b), equal) << a << " / " << b;
    EXPECT_EQ(ascii_iequals(b, a), equal) << b << " / " << a;
    EXPECT_EQ(ascii_lower(a) == ascii_lower(b), equal) << a << " / " << b;
  }
}

TEST(TextLines, SplitLines) {
  struct Case {
    std::string_view input;
    std::vector<std::string_view> lines;
  };
  const Case cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"\n", {""}},
      {"a\r\nb\n", {"a", "b"}},
      {"a\n\nb", {"a", "", "b"}},
      {"a\r", {"a"}},
      {"a\r\r\nb", {"a\r", "b"}},  // only one carriage return is removed
      {"a\rb", {"a\rb"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_lines(c.input), c.lines) << c.input;
}

TEST(TextQuoted, EscapesLikeAStringLiteral) {
  struct Case {
    std::string_view input;
    std::string_view expected;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"/home/user/data", R"("/home/user/data")"},
      {R"(a"b\c)", R"("a\"b\\c")"},
      {"it's", R"("it's")"},
      {"\t\r\n", R"("\t\r\n")"},
      {"x\0y"sv, R"("x\0y")"},
      {"\x01\x1b\x1f", R"("\u{1}\u{1b}\u{1f}")"},
      {"\x7f", R"("\u{7f}")"},
      {"\xC2\x85\xC2\x9F", R"("\u{85}\u{9f}")"},
      {"\xC2\xA0 d\xC3\xA9j\xC3\xA0 \xE6\x97\xA5", "\"\xC2\xA0 d\xC3\xA9j\xC3\xA0 \xE6\x97\xA5\""},
      {"bad\xFF", "\"bad\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quoted_escaped(c.input), c.expected) << c.input;
}

TEST(TextTrim, UnicodeWhiteSpace) {
  struct Case {
    std::string_view input;
    std::string_view expected;
  };
  const Case cases[] = {
      {"  a b  ", "a b"},
      {"\t\n x \r\n", "x"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},      // no-break space, ideographic space
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},  // zero-width space is not white space
      {"   ", ""},
      {" \xFF ", "\xFF"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.input), c.expected) << c.input;
}

TEST(TextWhiteSpace, CollapseWhiteSpace) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"   ", ""},
      {"a", "a"},
      {"  a  b  ", "a b"},
      {"a\t\n\r b", "a b"},
      {"a\u00A0\u2003b", "a b"},                         // no-break and em spaces count
      {"\u3000h\u00e9 llo\u3000", "h\u00e9 llo"},        // ideographic space at both ends
      {"\xC3", "\xC3"},                                  // a cut sequence is kept, not dropped
      {"a\xC3  b\xE2\x80\u2003c", "a\xC3 b\xE2\x80 c"},  // a space after a cut sequence is still one
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(text::collapse_white_space(in), want) << in;
}

TEST(TextAppendUtf8, EachSequenceLength) {
  struct Case {
    char32_t cp;
    std::string_view bytes;
  };
  const Case cases[] = {
      {U'A', "A"},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0x65E5, "\xE6\x97\xA5"},
      {0xFFFD, "\xEF\xBF\xBD"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x1F600, "\xF0\x9F\x98\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& c : cases) {
    std::string out = "x";
    append_utf8(out, c.cp);
    EXPECT_EQ(out, "x" + std::string(c.bytes)) << static_cast<uint32_t>(c.cp);
  }
}

TEST(TextHexDigitValue, DigitsOfBothCasesAndOthers) {
  const std::string_view digits = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(hex_digit_value(digits[i]), i) << digits[i];
    EXPECT_EQ(hex_digit_value(static_cast<char>(std::toupper(digits[i]))), i) << digits[i];
  }
  for (char c : std::string_view("gG/:@`x \0\xFF", 10))
    EXPECT_EQ(hex_digit_value(c), -1) << static_cast<int>(c);
}

}  // namespace
}  // namespace sivo::text
