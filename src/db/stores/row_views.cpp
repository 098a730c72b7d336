#include "db/stores/row_views.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "core/text.h"

namespace sivo::db {
namespace {

using nlohmann::json;

constexpr size_t kExcerptChars = 220;
constexpr size_t kExcerptBefore = 73;
constexpr size_t kExcerptAfter = 146;
constexpr std::string_view kEllipsis = "\u2026";

Result<int64_t> read_int(const Statement& row, int column) {
  if (row.column_type(column) != SQLITE_INTEGER)
    return fail("Invalid column type at index: " + std::to_string(column));
  return row.column_int64(column);
}

Result<std::string> read_text(const Statement& row, int column) {
  auto text = row.column_if_text(column);
  if (!text) return fail("Invalid column type at index: " + std::to_string(column));
  return std::move(*text);
}

// A title column: NULL lists as the untitled name instead of failing the whole listing.
Result<std::string> read_title(const Statement& row, int column) {
  if (row.column_is_null(column)) return std::string(kUntitledConversation);
  return read_text(row, column);
}

// A "string or null" column: NULL gives null; any other kind than text makes the row unreadable.
Result<json> text_or_null(const Statement& row, int column) {
  if (row.column_is_null(column)) return json(nullptr);
  auto text = read_text(row, column);
  if (!text) return std::unexpected(text.error());
  return json(std::move(*text));
}

// The columns both kinds of search hit start with: message id, conversation id, title, role.
struct SearchHitHead {
  int64_t message_id = 0;
  int64_t conversation_id = 0;
  std::string title;
  std::string role;
};

Result<SearchHitHead> read_search_hit_head(const Statement& row) {
  auto message_id = read_int(row, 0);
  if (!message_id) return std::unexpected(message_id.error());
  auto conversation_id = read_int(row, 1);
  if (!conversation_id) return std::unexpected(conversation_id.error());
  auto title = read_title(row, 2);
  if (!title) return std::unexpected(title.error());
  auto role = read_text(row, 3);
  if (!role) return std::unexpected(role.error());
  return SearchHitHead{*message_id, *conversation_id, std::move(*title), std::move(*role)};
}

json search_hit_json(SearchHitHead head, const std::string& excerpt, json score, std::string created) {
  return json{{"message_id", head.message_id},
              {"conversation_id", head.conversation_id},
              {"title", std::move(head.title)},
              {"role", std::move(head.role)},
              {"excerpt", excerpt},
              {"text", excerpt},
              {"score", std::move(score)},
              {"source", "session"},
              {"created_at", std::move(created)}};
}

// Byte offset of character `n` of a valid-or-not UTF-8 text (counting as char_count does).
size_t byte_offset_of_char(std::string_view s, size_t n) {
  if (n == 0) return 0;
  const std::string prefix = text::utf8_prefix_chars(s, n);
  return prefix.size();
}

}  // namespace

Result<json> json_array_of_rows(Statement& stmt, const RowView& view) {
  json out = json::array();
  bool first = true;
  while (true) {
    auto row = stmt.step();
    if (!row) return fail((first ? "query: " : "") + row.error().message);
    first = false;
    if (!*row) return out;
    auto item = view(stmt);
    if (!item) return std::unexpected(item.error());
    if (*item) out.push_back(std::move(**item));
  }
}

Result<json> message_json_from_row(const Statement& row) {
  auto id = read_int(row, 0);
  if (!id) return std::unexpected(id.error());
  auto role = read_text(row, 1);
  if (!role) return std::unexpected(role.error());
  auto content = read_text(row, 2);
  if (!content) return std::unexpected(content.error());
  auto created = read_text(row, 3);
  if (!created) return std::unexpected(created.error());
  auto attachments = text_or_null(row, 4);
  if (!attachments) return std::unexpected(attachments.error());
  return json{{"id", *id},
              {"role", std::move(*role)},
              {"content", std::move(*content)},
              {"created_at", std::move(*created)},
              {"attachments", std::move(*attachments)}};
}

Result<json> conversation_list_item_from_row(const Statement& row) {
  auto id = read_int(row, 0);
  if (!id) return std::unexpected(id.error());
  auto title = read_title(row, 1);
  if (!title) return std::unexpected(title.error());
  auto updated = read_text(row, 2);
  if (!updated) return std::unexpected(updated.error());
  return json{{"id", *id}, {"title", std::move(*title)}, {"updated_at", std::move(*updated)}};
}

Result<json> operator_session_from_row(const Statement& row, int64_t conversation_id) {
  json out{{"conversation_id", conversation_id}};
  static constexpr std::string_view kKeys[] = {"id",        "title",      "status",    "summary",
                                               "device_id", "created_at", "updated_at"};
  for (int i = 0; i < 7; ++i) {
    auto value = read_text(row, i);
    if (!value) return std::unexpected(value.error());
    out[std::string(kKeys[i])] = std::move(*value);
  }
  return out;
}

Result<json> conversation_detail_from_row(const Statement& row) {
  auto item = conversation_list_item_from_row(row);
  if (!item) return item;
  auto type = read_text(row, 3);
  if (!type) return std::unexpected(type.error());
  (*item)["conv_type"] = std::move(*type);
  return item;
}

Result<json> fts_search_hit_from_row(const Statement& row) {
  auto head = read_search_hit_head(row);
  if (!head) return std::unexpected(head.error());
  auto created = read_text(row, 5);
  if (!created) return std::unexpected(created.error());
  const std::string excerpt = row.column_if_text(4).value_or("");
  const int rank_type = row.column_type(6);
  const double rank = (rank_type == SQLITE_FLOAT || rank_type == SQLITE_INTEGER) ? row.column_double(6) : 0.0;
  // A rank JSON cannot hold (an infinity) is not a real number either: it scores 0.
  return search_hit_json(std::move(*head), excerpt, json(std::isfinite(rank) ? rank : 0.0), std::move(*created));
}

Result<json> plain_search_hit_from_row(const Statement& row, std::string_view query) {
  auto head = read_search_hit_head(row);
  if (!head) return std::unexpected(head.error());
  auto content = read_text(row, 4);
  if (!content) return std::unexpected(content.error());
  auto created = read_text(row, 5);
  if (!created) return std::unexpected(created.error());
  return search_hit_json(std::move(*head), plain_search_excerpt(*content, query), json(0.0),
                         std::move(*created));
}

std::string plain_search_excerpt(std::string_view content, std::string_view query) {
  const std::string normalized = text::collapse_white_space(content);
  if (normalized.empty()) return {};
  if (normalized.size() <= kExcerptChars || text::trim(query).empty())
    return text::utf8_prefix_chars(normalized, kExcerptChars);

  const std::string lower_text = text::to_lower(normalized);
  const std::string lower_query = text::to_lower(query);
  const size_t at = lower_text.find(lower_query);
  // Lower-casing can change byte lengths, so positions are counted in characters of the
  // lower-cased text, which has as many characters as the original for nearly all scripts.
  if (at == std::string::npos || text::char_count(lower_text) != text::char_count(normalized))
    return text::utf8_prefix_chars(normalized, kExcerptChars);

  const size_t m = text::char_count(std::string_view(lower_text).substr(0, at));
  const size_t q = std::max<size_t>(1, text::char_count(query));
  const size_t total = text::char_count(normalized);
  const size_t start = m > kExcerptBefore ? m - kExcerptBefore : 0;
  const size_t end = std::min(m + q + kExcerptAfter, total);
  const size_t from = byte_offset_of_char(normalized, start);
  const size_t to = byte_offset_of_char(normalized, end);
  std::string out;
  if (start > 0) out += kEllipsis;
  out.append(normalized, from, to - from);
  if (end < total) out += kEllipsis;
  return out;
}

}  // namespace sivo::db
