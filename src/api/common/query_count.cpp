#include "api/common/query_count.h"

#include <algorithm>

namespace sivo::api::common {

std::string_view unsigned_query_digits(const std::optional<std::string>& raw) {
  if (!raw) return {};
  std::string_view text = *raw;
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return {};
  return text;
}

uint32_t bounded_query_count(const std::optional<std::string>& raw, uint32_t fallback, uint32_t lo,
                             uint32_t hi) {
  const std::string_view text = unsigned_query_digits(raw);
  if (text.empty()) return fallback;
  const std::string digits(text.substr(std::min(text.find_first_not_of('0'), text.size() - 1)));
  if (digits.size() > 10) return hi;
  return static_cast<uint32_t>(std::clamp<uint64_t>(std::stoull(digits), lo, hi));
}

}  // namespace sivo::api::common
