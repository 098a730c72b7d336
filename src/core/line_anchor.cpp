#include "core/line_anchor.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "core/text.h"

namespace sivo {
namespace {

constexpr std::string_view kTagAlphabet = "ZPMQVRWSNKTXJBYH";

bool has_alphanumeric(std::string_view s) {
  int32_t i = 0;
  const auto length = static_cast<int32_t>(s.size());
  while (i < length) {
    UChar32 c;
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, length, c);
    if (c >= 0 && u_isalnum(c)) return true;
  }
  return false;
}

}  // namespace

std::string line_anchor_tag(uint64_t line_number, std::string_view text) {
  // Trailing white space of any kind (a no-break space too) is no part of the line's content.
  const std::string_view trimmed = text::trim(text);
  text = trimmed.empty() ? std::string_view() : text.substr(0, static_cast<size_t>(trimmed.data() - text.data()) + trimmed.size());
  uint32_t h = has_alphanumeric(text) ? 0u : static_cast<uint32_t>(line_number);
  for (const unsigned char b : text) h = (h * 16777619u) ^ b;
  return {kTagAlphabet[(h >> 4) & 15], kTagAlphabet[h & 15]};
}

std::string format_anchored_line(size_t index, std::string_view text) {
  return std::to_string(index + 1) + "#" + line_anchor_tag(index + 1, text) + ":" + std::string(text);
}

std::string_view strip_line_anchor(std::string_view line) {
  const size_t hash = line.find('#');
  if (hash == std::string_view::npos) return line;
  for (size_t i = 0; i < hash; ++i) {
    if (line[i] < '0' || line[i] > '9') return line;
  }
  const std::string_view after = line.substr(hash + 1);
  const size_t colon = after.find(':');
  if (colon == std::string_view::npos || colon < 1 || colon > 8) return line;
  for (size_t i = 0; i < colon; ++i) {
    const char c = after[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return line;
  }
  return after.substr(colon + 1);
}

}  // namespace sivo
