// The query string of a request as the routes read it: percent-decoded name and value pairs
// ("+" is a space), the first occurrence of a name wins, presence alone is a switch.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sivo::http {

class QueryParams {
 public:
  explicit QueryParams(std::string_view query);

  bool has(std::string_view name) const { return get(name).has_value(); }
  std::optional<std::string> get(std::string_view name) const;
  // The value read as a signed 64-bit integer (the whole text, optional sign); nothing otherwise.
  std::optional<int64_t> get_int(std::string_view name) const;

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

// The value of the last `name=` piece of a raw query, percent-decoded ("+" a space); the name is
// matched as it is written, undecoded. A piece with no "=" gives an empty value. What a signed link
// and a download link read, where a later piece overrides an earlier one.
std::optional<std::string> last_query_value(std::string_view query, std::string_view name);

// Signed 64-bit integer from the whole text (an optional leading sign, then digits).
std::optional<int64_t> parse_int64(std::string_view text);

}  // namespace sivo::http
