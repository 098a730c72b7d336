#include "server/one_line_summary.h"

#include <algorithm>

#include "core/text.h"

namespace sivo::server {
namespace {

// The byte length of the character at the start of `s`: a well-formed UTF-8 sequence, or one byte
// of an ill-formed one (kept as it is).
size_t char_length(std::string_view s) {
  const auto lead = static_cast<unsigned char>(s[0]);
  const size_t n = lead < 0x80           ? 1
                   : (lead >> 5) == 0x6  ? 2
                   : (lead >> 4) == 0xe  ? 3
                   : (lead >> 3) == 0x1e ? 4
                                         : 1;
  if (n > s.size()) return 1;
  for (size_t i = 1; i < n; ++i)
    if ((static_cast<unsigned char>(s[i]) & 0xc0) != 0x80) return 1;
  return n;
}

// The one definition of white space is the trim's: a character is white space when trimming it
// leaves nothing.
bool is_space(std::string_view character) { return text::trim(character).empty(); }

}  // namespace

std::string one_line_summary(std::string_view text, size_t limit) {
  limit = std::max<size_t>(limit, 3);
  std::string joined;
  bool pending_blank = false;
  for (size_t i = 0; i < text.size();) {
    const std::string_view character = text.substr(i, char_length(text.substr(i)));
    i += character.size();
    if (is_space(character)) {
      pending_blank = !joined.empty();
      continue;
    }
    if (pending_blank) joined += ' ';
    pending_blank = false;
    joined += character;
  }
  if (text::char_count(joined) <= limit) return joined;
  return text::utf8_prefix_chars(joined, limit - 3) + "...";
}

}  // namespace sivo::server
