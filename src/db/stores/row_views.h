// JSON row views: the one object each kind of listed row becomes (message, conversation, operator
// session, conversation detail, search hit), the excerpt of a plain search hit, and a listing of
// rows as a JSON array. A column read
// as integer or text that holds another type makes the row unreadable; the listing stops there.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "db/statement.h"

namespace sivo::db {

// The title a conversation without one is listed under, so a NULL title never breaks a listing.
inline constexpr std::string_view kUntitledConversation = "New Chat";

// What one row of a listing becomes: a value to list, nothing to leave the row out, or an error
// that ends the listing.
using RowView = std::function<Result<std::optional<nlohmann::json>>(const Statement& row)>;
// Steps `stmt` to its end and lists what `view` makes of each row. A failed step ends the listing
// with SQLite's message, prefixed "query: " when the very first step failed.
Result<nlohmann::json> json_array_of_rows(Statement& stmt, const RowView& view);

// Steps `stmt` to its end and lists `view(stmt)` of every row; a failed step or the first row
// `view` cannot read fails the whole listing with that error as it is.
template <class View>
Result<nlohmann::json> collect_rows(Statement& stmt, View view) {
  nlohmann::json out = nlohmann::json::array();
  while (true) {
    auto row = stmt.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return out;
    auto item = view(stmt);
    if (!item) return std::unexpected(item.error());
    out.push_back(std::move(*item));
  }
}

// Row: id, role, content, created_at, attachments.
Result<nlohmann::json> message_json_from_row(const Statement& row);
// Row: id, title, updated_at.
Result<nlohmann::json> conversation_list_item_from_row(const Statement& row);
// Row: id, title, status, summary, device_id, created_at, updated_at; plus the conversation id.
Result<nlohmann::json> operator_session_from_row(const Statement& row, int64_t conversation_id);
// Row: id, title, updated_at, conv_type (already coalesced).
Result<nlohmann::json> conversation_detail_from_row(const Statement& row);
// Row: message id, conversation id, title, role, snippet, created_at, rank.
Result<nlohmann::json> fts_search_hit_from_row(const Statement& row);
// Row: message id, conversation id, title, role, content, created_at; `query` cuts the excerpt.
Result<nlohmann::json> plain_search_hit_from_row(const Statement& row, std::string_view query);

// The excerpt of a plain search hit: white space collapsed, then a window of about 220
// characters around the first case-insensitive occurrence of `query`, "…" marking cut ends.
std::string plain_search_excerpt(std::string_view content, std::string_view query);

}  // namespace sivo::db
