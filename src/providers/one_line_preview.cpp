// One-line previews of texts.
#include "providers/one_line_preview.h"

#include "core/text.h"
#include "providers/text_scan.h"

namespace sivo::providers {

namespace {

// Control characters as spaces, so that the split below treats them as separators. U+0080..U+009F
// are two-byte sequences C2 80..C2 9F; invalid bytes are kept as they are.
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

std::string one_line_preview(std::string_view text) {
  const std::string blanked = blank_controls(text);
  const std::string_view s = blanked;
  std::string joined;
  joined.reserve(s.size());
  size_t i = skip_white_space(s, 0);
  while (i < s.size()) {
    size_t end = find_white_space(s, i);
    if (end == std::string_view::npos) end = s.size();
    if (!joined.empty()) joined += ' ';
    joined.append(s.substr(i, end - i));
    i = skip_white_space(s, end);
  }
  if (text::char_count(joined) > kPreviewMaxChars) {
    return text::utf8_prefix_chars(joined, kPreviewMaxChars - 3) + "...";
  }
  return joined;
}

}  // namespace sivo::providers
