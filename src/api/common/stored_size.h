// The caps on what a route stores whole in one settings document (a list the notes page, the
// knowledge base, the provider fallbacks or the domain record keep): how many entries a list holds
// and how long one entry's JSON text may be, and the 413 that refuses a request going past them.
// A document every request reads and writes back whole must stay small enough to do so.
#pragma once

#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "http/message.h"

namespace sivo::api::common {

struct StoredListCaps {
  size_t max_entries;
  size_t max_entry_bytes;  // of one entry's compact JSON text
  size_t max_total_bytes;  // of the whole list's compact JSON text
};

// Why `list` (an array, or an object whose members' values are its entries; anything else counts
// as one entry) is over its caps, naming the entries as `what` ("notes"): the text of the refusal;
// nothing when it is within them.
std::optional<std::string> stored_list_refusal(const nlohmann::json& list, StoredListCaps caps,
                                               std::string_view what);

// 413 {"error": message, "ok": false}.
http::Response stored_size_refusal(std::string_view message);

// The answer of a route whose work may meet a record bound (core/record_limits.h): 409 for an
// answer whose "limit_exceeded" is "count", 413 for "size", 200 for any other answer.
http::Response bounded_answer(const nlohmann::json& out);

}  // namespace sivo::api::common
