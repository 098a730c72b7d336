#include "operator/verify/site_text.h"

#include "core/text.h"

namespace sivo::operator_::verify {

std::optional<CopyrightYear> find_copyright_year(std::string_view page) {
  const std::string lower = text::ascii_lower(page);
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  for (std::string_view marker : {"&copy;", "\u00a9", "copyright"}) {
    for (size_t at = lower.find(marker); at != std::string::npos; at = lower.find(marker, at + 1)) {
      const size_t start = at + marker.size();
      size_t end = std::min(start + 24, lower.size());
      while (end < lower.size() && (static_cast<unsigned char>(lower[end]) & 0xC0) == 0x80) ++end;
      for (size_t i = start; i + 4 <= end; ++i) {
        if (!is_digit(lower[i]) || !is_digit(lower[i + 1]) || !is_digit(lower[i + 2]) ||
            !is_digit(lower[i + 3]))
          continue;
        const int year = (lower[i] - '0') * 1000 + (lower[i + 1] - '0') * 100 + (lower[i + 2] - '0') * 10 +
                         (lower[i + 3] - '0');
        if (year >= 1990 && year <= 2100) return CopyrightYear{.offset = i, .year = year};
      }
    }
  }
  return std::nullopt;
}

}  // namespace sivo::operator_::verify
