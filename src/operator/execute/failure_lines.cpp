#include "operator/execute/failure_lines.h"

#include <algorithm>
#include <cctype>

#include "core/text.h"

namespace sivo::operator_::execute {

bool has_failure_lines(std::string_view text) {
  for (const auto raw : text::split_lines(text)) {
    const std::string_view line = text::trim(raw);
    if (line.starts_with("✗") || line.starts_with("BLOCKED:")) return true;
    if (!line.starts_with('[')) continue;
    const size_t close = line.find(']');
    if (close == std::string_view::npos || close == 1) continue;
    const std::string_view name = line.substr(1, close - 1);
    const bool plain = std::ranges::all_of(
        name, [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-'; });
    if (!plain) continue;
    const std::string_view rest = text::trim(line.substr(close + 1));
    for (std::string_view mark : {"✗", "ERROR:", "TIMEOUT", "BLOCKED:"})
      if (rest.starts_with(mark)) return true;
  }
  return false;
}

bool shows_failure_recovery(std::string_view text) {
  for (const auto raw : text::split_lines(text)) {
    const std::string_view line = text::trim(raw);
    if (line.starts_with("local verifier passed")) return true;
    if (!line.starts_with("[auto-")) continue;
    const size_t close = line.find(']');
    if (close == std::string_view::npos || close == 6) continue;
    const std::string_view name = line.substr(6, close - 6);
    const bool plain = std::ranges::all_of(
        name, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
    if (plain && text::trim(line.substr(close + 1)).starts_with("✓")) return true;
  }
  return false;
}

}  // namespace sivo::operator_::execute
