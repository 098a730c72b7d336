// Search over the account's chat messages: the full-text index first (BM25 rank, highlighted
// snippet), and a plain substring match on message text and titles when the index finds nothing.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/request_context.h"
#include "core/result.h"
#include "db/database.h"

namespace sivo::db {

// At most this many match terms are taken from one query.
inline constexpr size_t kMaxMatchTerms = 12;

// The quoted prefix terms of a query: words split at white space, stripped of leading and
// trailing characters that are not letters or digits, first ASCII-lower-cased form wins, double
// quotes removed, each written as "word"*.
std::vector<std::string> fts_match_terms(std::string_view query);

// Up to `limit` search hits for the (already trimmed, non-blank) query among the account's
// conversations. The substring fallback treats the query literally (no LIKE wildcards).
Result<nlohmann::json> search_conversation_messages(Database& db, const RequestContext* ctx,
                                                    std::string_view query, int64_t limit);

}  // namespace sivo::db
