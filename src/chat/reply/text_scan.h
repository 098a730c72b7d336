// Small text scans that the reply and history clean-ups share: characters with their byte
// positions (an ill-formed byte counts as one character of its own), one-sided Unicode trims and
// plain phrase tests on ASCII-lower-cased copies.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sivo::chat {

struct TextChar {
  size_t offset = 0;  // byte position of the first byte
  size_t size = 0;    // bytes
  char32_t cp = 0;    // U+FFFD for an ill-formed byte
};

std::vector<TextChar> decode_chars(std::string_view text);
// Byte length of an incomplete but so far well-formed UTF-8 sequence at the end of `text` (0
// when the text ends on a character boundary).
size_t incomplete_utf8_tail(std::string_view text);

bool is_space_char(char32_t cp);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);
std::string_view trim_both(std::string_view text);
bool is_blank(std::string_view text);

bool starts_with_any(std::string_view text, std::span<const std::string_view> phrases);
bool contains_any(std::string_view text, std::span<const std::string_view> phrases);
// Replaces every "\n\n\n" by "\n\n" until none is left.
void squeeze_blank_lines(std::string& text);
// Lines split at "\n" only (a trailing "\n" gives a last empty line), so that joining with "\n"
// gives the text back.
std::vector<std::string_view> split_at_newlines(std::string_view text);
std::string join_lines(std::span<const std::string_view> lines);

}  // namespace sivo::chat
