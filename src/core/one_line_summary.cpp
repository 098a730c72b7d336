#include "core/one_line_summary.h"

#include <algorithm>

#include "core/text.h"

namespace sivo::text {
namespace {

// Control characters as spaces, so that the fold treats them as separators. U+0080..U+009F are the
// two-byte sequences C2 80..C2 9F; other bytes are kept as they are.
std::string blank_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b == 0x7F) {
      out += ' ';
    } else if (b == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      out += ' ';
      ++i;
    } else {
      out += static_cast<char>(b);
    }
  }
  return out;
}

}  // namespace

std::string one_line_summary(std::string_view text, const OneLineRules& rules) {
  const std::string joined =
      rules.controls_as_blanks ? collapse_white_space(blank_controls(text)) : collapse_white_space(text);
  const size_t limit = rules.ellipsis_within_limit ? std::max<size_t>(rules.limit, 3) : rules.limit;
  if (char_count(joined) <= limit) return joined;
  return utf8_prefix_chars(joined, rules.ellipsis_within_limit ? limit - 3 : limit) + "...";
}

}  // namespace sivo::text
