// Byte-level scanning helpers for model text.
#include "providers/text_scan.h"

#include "core/text.h"

namespace sivo::providers {

size_t white_space_len(std::string_view s, size_t i) {
  if (i >= s.size()) return 0;
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 == ' ' || (b0 >= 0x09 && b0 <= 0x0D)) return 1;
  if (b0 < 0x80) return 0;
  auto at = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
  if (b0 == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;  // U+0085, U+00A0
  if (b0 == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;    // U+1680
  if (b0 == 0xE2 && at(1) == 0x80) {
    const unsigned char b2 = at(2);
    // U+2000..U+200A, U+2028, U+2029, U+202F
    if ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF) return 3;
  }
  if (b0 == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;  // U+205F
  if (b0 == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // U+3000
  return 0;
}

size_t skip_white_space(std::string_view s, size_t i) {
  while (i < s.size()) {
    const size_t n = white_space_len(s, i);
    if (n == 0) break;
    i += n;
  }
  return i;
}

size_t find_white_space(std::string_view s, size_t i) {
  for (; i < s.size(); ++i) {
    if (white_space_len(s, i) > 0) return i;
  }
  return std::string_view::npos;
}

std::string_view trim_view(std::string_view s) { return text::trim(s); }
std::string trimmed(std::string_view s) { return std::string(text::trim(s)); }
bool is_blank(std::string_view s) { return text::trim(s).empty(); }

std::string_view strip_chars(std::string_view s, std::string_view set) {
  const size_t b = s.find_first_not_of(set);
  if (b == std::string_view::npos) return {};
  const size_t e = s.find_last_not_of(set);
  return s.substr(b, e - b + 1);
}

bool contains_quoted(std::string_view s, std::string_view needle) {
  std::string q;
  q.reserve(needle.size() + 2);
  q += '"';
  q += needle;
  q += '"';
  return s.find(q) != std::string_view::npos;
}

std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  size_t i = 0;
  while (true) {
    const size_t p = s.find(from, i);
    if (p == std::string_view::npos || from.empty()) break;
    out.append(s.substr(i, p - i));
    out.append(to);
    i = p + from.size();
  }
  out.append(s.substr(i));
  return out;
}

}  // namespace sivo::providers
