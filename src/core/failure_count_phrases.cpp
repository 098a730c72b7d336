#include "core/failure_count_phrases.h"

#include "core/text_scan.h"

namespace sivo {
namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The first character after the first occurrence of `marker` and the white space that follows
// it; 0 when there is no occurrence or nothing follows.
char first_after_marker(std::string_view text, std::string_view marker) {
  const size_t at = text.find(marker);
  if (at == std::string_view::npos) return 0;
  const std::string_view rest = text::trim_start(text.substr(at + marker.size()));
  return rest.empty() ? 0 : rest.front();
}

}  // namespace

bool number_after_marker_is_nonzero(std::string_view text, std::string_view marker) {
  const char c = first_after_marker(text, marker);
  return c >= '1' && c <= '9';
}

bool number_after_marker_is_zero(std::string_view text, std::string_view marker) {
  return first_after_marker(text, marker) == '0';
}

bool number_before_marker_is_nonzero(std::string_view text, std::string_view marker) {
  for (size_t at = text.find(marker); at != std::string_view::npos; at = text.find(marker, at + 1)) {
    const std::string_view before = text::trim_end(text.substr(0, at));
    size_t start = before.size();
    while (start > 0 && is_ascii_digit(before[start - 1])) --start;
    for (size_t i = start; i < before.size(); ++i)
      if (before[i] != '0') return true;
  }
  return false;
}

}  // namespace sivo
