// Text helpers. Lengths and limits count characters (Unicode scalar values) unless a name says
// bytes; a cut never splits a UTF-8 sequence; trims remove Unicode white space.
//
// Text from models, tools and the web is not always valid UTF-8. Functions that count or cut
// characters treat each maximal ill-formed subpart (the Unicode "substitution of maximal subparts"
// rule) as one character and keep its bytes; `lossy_utf8` replaces each such subpart with U+FFFD.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace sivo::text {

// Removes leading and trailing Unicode white space (White_Space property).
std::string_view trim(std::string_view s);
// Runs of Unicode white space become one space; none is left at either end.
std::string collapse_white_space(std::string_view s);
// ASCII-only lower-casing (other bytes unchanged).
std::string ascii_lower(std::string_view s);
// True when the two are equal once ASCII letters are lower-cased (what comparing their
// ascii_lower forms says, without making them).
bool ascii_iequals(std::string_view a, std::string_view b);
// Full Unicode lower-casing (language-neutral rules, final sigma included). Invalid UTF-8 becomes
// U+FFFD first.
std::string to_lower(std::string_view s);
// Full Unicode upper-casing (language-neutral rules: "ß" becomes "SS"). Invalid UTF-8 becomes
// U+FFFD first.
std::string to_upper(std::string_view s);
// True when `s` is valid UTF-8.
bool is_valid_utf8(std::string_view s);
// `bytes` with every ill-formed sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Appends the UTF-8 encoding of the scalar value `cp` (at most U+10FFFF).
void append_utf8(std::string& out, char32_t cp);
// The value of one hexadecimal digit of either case; -1 for any other character.
int hex_digit_value(char c);

// Number of characters (Unicode scalar values).
size_t char_count(std::string_view s);
// The first `n` characters (all of `s` when it is shorter). Cuts return owned text so that a cut
// of a temporary cannot dangle.
std::string utf8_prefix_chars(std::string_view s, size_t n);
// The longest prefix of at most `max_bytes` bytes that does not end inside a sequence.
std::string utf8_safe_cut_bytes(std::string_view s, size_t max_bytes);
// `s` unchanged when it has at most `max_chars` characters; otherwise its first `max_chars`
// characters followed by "…[truncated N chars]", N being the number of characters left out. The
// marked result is longer than `max_chars`.
std::string truncate_chars_marked(std::string_view s, size_t max_chars);

// Lines split at "\n", each with one ending "\r" removed; a line feed at the very end does not
// start another line, and an empty text has no lines.
std::vector<std::string_view> split_lines(std::string_view s);

// The quoted and escaped form of a string literal, for log lines that show a path or a name:
// double quotes around; \" \\ \t \r \n \0 escapes; other control characters as \u{hex}; every
// other character as it is. Invalid UTF-8 becomes U+FFFD first.
std::string quoted_escaped(std::string_view s);

}  // namespace sivo::text
