// Small byte-level scanning helpers shared by the readers of model text in this folder: Unicode
// white space at a byte position, trims and prefix tests. Positions and lengths are bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace sivo::providers {

// Byte length of the Unicode white-space character (White_Space property) that starts at
// s[i], or 0 when none starts there.
size_t white_space_len(std::string_view s, size_t i);
// The first position at or after i that does not start a white-space character.
size_t skip_white_space(std::string_view s, size_t i);
// Position of the first white-space character at or after i, or npos.
size_t find_white_space(std::string_view s, size_t i);
// Unicode white-space trims (owned copies where handy).
std::string_view trim_view(std::string_view s);
std::string trimmed(std::string_view s);
bool is_blank(std::string_view s);
// Removes every character of `set` from both ends.
std::string_view strip_chars(std::string_view s, std::string_view set);
// True when `s` contains `needle`.
inline bool contains(std::string_view s, std::string_view needle) {
  return s.find(needle) != std::string_view::npos;
}
// True when `needle` appears in `s` wrapped in double quotes.
bool contains_quoted(std::string_view s, std::string_view needle);
// Replaces every occurrence of `from` by `to`.
std::string replace_all(std::string_view s, std::string_view from, std::string_view to);

}  // namespace sivo::providers
