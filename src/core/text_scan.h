// Small scans over UTF-8 text shared by the readers and clean-ups of model text: Unicode white
// space at a byte position, characters with their byte positions (an ill-formed byte counts as one
// character of its own), one-sided trims, white-space words, lines, and plain phrase and
// substring tests. Positions and lengths are bytes.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sivo::text {

// Byte length of the Unicode white-space character (White_Space property) that starts at
// s[i], or 0 when none starts there.
size_t white_space_len(std::string_view s, size_t i);
// The first position at or after i that does not start a white-space character.
size_t skip_white_space(std::string_view s, size_t i);
// Position of the first white-space character at or after i, or npos.
size_t find_white_space(std::string_view s, size_t i);
// True for a character (code point) with the Unicode White_Space property.
bool is_unicode_space(char32_t cp);

struct TextChar {
  size_t offset = 0;  // byte position of the first byte
  size_t size = 0;    // bytes
  char32_t cp = 0;    // U+FFFD for an ill-formed byte
};

std::vector<TextChar> decode_chars(std::string_view text);
// Byte length of an incomplete but so far well-formed UTF-8 sequence at the end of `text` (0
// when the text ends on a character boundary).
size_t incomplete_utf8_tail(std::string_view text);

// One-sided Unicode white-space trims (both sides: text::trim).
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);
// The trimmed text as an owned copy.
std::string trimmed(std::string_view s);
// True when the text is empty or white space only.
bool is_blank(std::string_view s);
// Removes every character of `set` from both ends.
std::string_view strip_chars(std::string_view s, std::string_view set);

// The maximal runs of characters that are not Unicode white space, in order.
std::vector<std::string_view> split_whitespace(std::string_view text);
// Lines split at "\n" only (a trailing "\n" gives a last empty line), so that joining with "\n"
// gives the text back.
std::vector<std::string_view> split_at_newlines(std::string_view text);
std::string join_lines(std::span<const std::string_view> lines);
// Replaces every "\n\n\n" by "\n\n" until none is left.
void squeeze_blank_lines(std::string& text);

// True when `s` contains `needle`.
inline bool contains(std::string_view s, std::string_view needle) {
  return s.find(needle) != std::string_view::npos;
}
// How many times `needle` stands in `s`, counted left to right without overlaps ("aa" in "aaa":
// once); 0 for an empty needle.
size_t count_occurrences(std::string_view s, std::string_view needle);
// True when `needle` appears in `s` wrapped in double quotes.
bool contains_quoted(std::string_view s, std::string_view needle);
bool starts_with_any(std::string_view text, std::span<const std::string_view> phrases);
bool contains_any(std::string_view text, std::span<const std::string_view> phrases);
// Replaces every occurrence of `from` by `to`.
std::string replace_all(std::string_view s, std::string_view from, std::string_view to);

}  // namespace sivo::text
