#include "server/byte_range.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include "core/text.h"

namespace sivo::server {
namespace {

std::optional<uint64_t> parse_count(std::string_view t) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  return v;
}

}  // namespace

ByteRange parse_byte_range(std::string_view value, uint64_t size) {
  const ByteRange none{};
  const ByteRange unsatisfiable{RangeKind::unsatisfiable};
  value = text::trim(value);
  if (!value.starts_with("bytes=")) return none;
  const std::string_view spec = value.substr(6);
  if (spec.find(',') != std::string_view::npos || size == 0) return unsatisfiable;
  const size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return unsatisfiable;
  const std::string_view start_text = text::trim(spec.substr(0, dash));
  const std::string_view end_text = text::trim(spec.substr(dash + 1));
  if (!start_text.empty()) {
    const auto start = parse_count(start_text);
    if (!start || *start >= size) return unsatisfiable;
    uint64_t last = size - 1;
    if (!end_text.empty()) {
      const auto end = parse_count(end_text);
      if (!end) return unsatisfiable;
      last = std::min(last, *end);
    }
    if (last < *start) return unsatisfiable;
    return ByteRange{RangeKind::one, *start, last};
  }
  const auto count = parse_count(end_text);
  if (!count || *count == 0) return unsatisfiable;
  return ByteRange{RangeKind::one, *count >= size ? 0 : size - *count, size - 1};
}

}  // namespace sivo::server
