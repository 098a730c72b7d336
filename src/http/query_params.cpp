#include "http/query_params.h"

#include <charconv>

#include "http/percent_decode.h"

namespace sivo::http {
QueryParams::QueryParams(std::string_view query) {
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    if (eq == std::string_view::npos)
      pairs_.emplace_back(percent_decode(pair, PlusSign::space), std::string{});
    else
      pairs_.emplace_back(percent_decode(pair.substr(0, eq), PlusSign::space),
                          percent_decode(pair.substr(eq + 1), PlusSign::space));
  }
}

std::optional<std::string> QueryParams::get(std::string_view name) const {
  for (const auto& [key, value] : pairs_)
    if (key == name) return value;
  return std::nullopt;
}

std::optional<int64_t> QueryParams::get_int(std::string_view name) const {
  auto value = get(name);
  if (!value) return std::nullopt;
  return parse_int64(*value);
}

std::optional<std::string> last_query_value(std::string_view query, std::string_view name) {
  std::optional<std::string> last;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    const size_t eq = piece.find('=');
    if (piece.substr(0, eq) == name)
      last = eq == std::string_view::npos ? std::string()
                                          : percent_decode(piece.substr(eq + 1), PlusSign::space);
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return last;
}

std::optional<int64_t> parse_int64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace sivo::http
