// Counts read from a query: a page size, a limit, a budget.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sivo::api::common {

// The digits of an unsigned decimal text (one leading "+" allowed, as a sign of a number); empty
// for anything else.
std::string_view unsigned_query_digits(const std::optional<std::string>& raw);

// A count of the query: digits alone, kept within lo..hi; any other text (none, a minus sign, a
// word) is `fallback`. A number is read by its digits however many there are, leading zeros and
// all: one too long for a machine integer is above hi too.
uint32_t bounded_query_count(const std::optional<std::string>& raw, uint32_t fallback, uint32_t lo,
                             uint32_t hi);

}  // namespace sivo::api::common
