#include "db/stores/conversation_search.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "core/text.h"
#include "db/like_pattern.h"
#include "db/statement.h"
#include "db/stores/message_search_index.h"
#include "db/stores/row_views.h"

namespace sivo::db {
namespace {

using nlohmann::json;

// Ranking every match is the cost of a search on common words, so the ranking pass computes only
// what the order and the account need; the snippet, which tokenizes a message's text again, is
// cut afterwards for the few hits kept. Same hits, same order as cutting a snippet for every match.
constexpr std::string_view kFtsRankedSql =
    "SELECT m.id, bm25(messages_fts) AS rank\n"
    "                 FROM messages_fts\n"
    "                 JOIN messages m ON m.id = messages_fts.rowid\n"
    "                 JOIN conversations c ON c.id = m.conversation_id\n"
    "                 WHERE c.user_id = ?1 AND messages_fts MATCH ?2\n"
    "                 ORDER BY rank ASC, m.created_at DESC\n"
    "                 LIMIT ?3";

// The same ranking cut short: the best `?3` matches of every account by bm25 alone (no join per
// match), then the account's among them in the search's order, each with the window's size and
// last (worst) rank. When the account holds `limit` of them ranked strictly better than that last
// rank, no match outside the window can come before them, so they are the search's own first
// hits; when the window holds every match, so are all of the account's. Otherwise the whole
// ranking runs.
constexpr std::string_view kFtsWindowSql =
    "WITH window_hits(id, rank) AS MATERIALIZED (\n"
    "  SELECT rowid, bm25(messages_fts) FROM messages_fts WHERE messages_fts MATCH ?2 ORDER BY 2 LIMIT ?3)\n"
    "SELECT m.id, w.rank, (SELECT count(*) FROM window_hits), (SELECT max(rank) FROM window_hits)\n"
    "  FROM window_hits w\n"
    "  JOIN messages m ON m.id = w.id\n"
    "  JOIN conversations c ON c.id = m.conversation_id\n"
    " WHERE c.user_id = ?1\n"
    " ORDER BY w.rank ASC, m.created_at DESC";

// One kept hit in the shape of the search hit view; ?3 hands its rank through.
constexpr std::string_view kFtsHitSql =
    "SELECT\n"
    "                    m.id,\n"
    "                    m.conversation_id,\n"
    "                    c.title,\n"
    "                    m.role,\n"
    "                    snippet(messages_fts, 0, '[', ']', ' … ', 18) AS excerpt,\n"
    "                    m.created_at,\n"
    "                    ?3 AS rank\n"
    "                 FROM messages_fts\n"
    "                 JOIN messages m ON m.id = messages_fts.rowid\n"
    "                 JOIN conversations c ON c.id = m.conversation_id\n"
    "                 WHERE messages_fts MATCH ?1 AND messages_fts.rowid = ?2 AND c.user_id = ?4";

// The query's own % and _ are escaped so they match themselves.
constexpr std::string_view kPlainSql =
    "SELECT\n"
    "                m.id,\n"
    "                m.conversation_id,\n"
    "                c.title,\n"
    "                m.role,\n"
    "                m.content,\n"
    "                m.created_at\n"
    "             FROM messages m\n"
    "             JOIN conversations c ON c.id = m.conversation_id\n"
    "             WHERE c.user_id = ?1 AND (m.content LIKE ?2 ESCAPE '\\' OR c.title LIKE ?2 ESCAPE '\\')\n"
    "             ORDER BY m.created_at DESC\n"
    "             LIMIT ?3";

bool is_alnum_at(std::string_view s, size_t at, size_t& next) {
  int32_t i = static_cast<int32_t>(at);
  UChar32 c = 0;
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, static_cast<int32_t>(s.size()), c);
  next = static_cast<size_t>(i);
  return c >= 0 && u_isalnum(c);
}

// The word without leading and trailing characters that are not letters or digits.
std::string_view strip_non_alnum(std::string_view word) {
  size_t first = word.size();
  size_t last = 0;
  for (size_t i = 0; i < word.size();) {
    size_t next = i;
    if (is_alnum_at(word, i, next)) {
      if (first == word.size()) first = i;
      last = next;
    }
    i = next > i ? next : i + 1;
  }
  return first == word.size() ? std::string_view{} : word.substr(first, last - first);
}

std::vector<std::string_view> split_white_space(std::string_view s) {
  std::vector<std::string_view> words;
  size_t i = 0;
  size_t word_start = std::string_view::npos;
  while (i < s.size()) {
    const unsigned char lead = static_cast<unsigned char>(s[i]);
    size_t len = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    len = std::min(len, s.size() - i);
    const bool space = text::trim(s.substr(i, len)).empty();
    if (space && word_start != std::string_view::npos) {
      words.push_back(s.substr(word_start, i - word_start));
      word_start = std::string_view::npos;
    } else if (!space && word_start == std::string_view::npos) {
      word_start = i;
    }
    i += len;
  }
  if (word_start != std::string_view::npos) words.push_back(s.substr(word_start));
  return words;
}

struct Ranked {
  int64_t id;
  int type;
  double rank;
  std::string match;  // the snippet's match expression when not the query's own
};

// The full-text index's own ranking: the window of the best matches of every account when it
// vouches for the account's first hits, else every match of the account ranked.
Status rank_by_full_text(Statement& window, Statement& ranked, int64_t account, const std::string& expression,
                         int64_t limit, std::vector<Ranked>& kept) {
  const int64_t window_size = std::max<int64_t>(limit, 0) * 4 + 32;
  window.bind(1, account).bind(2, expression).bind(3, window_size);
  // No row of the account in the window says nothing of the matches past it.
  bool window_full = true;
  int64_t better_than_edge = 0;
  while (true) {
    auto row = window.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    const Ranked r{window.column_int64(0), window.column_type(1), window.column_double(1), {}};
    window_full = window.column_int64(2) >= window_size;
    const bool numeric = r.type == SQLITE_FLOAT || r.type == SQLITE_INTEGER;
    if (numeric && window.column_type(3) != SQLITE_NULL && r.rank < window.column_double(3))
      ++better_than_edge;
    if (static_cast<int64_t>(kept.size()) < limit) kept.push_back(r);
  }
  if (window_full && better_than_edge < limit) {
    kept.clear();
    ranked.bind(1, account).bind(2, expression).bind(3, limit);
    while (true) {
      auto row = ranked.step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      kept.push_back({ranked.column_int64(0), ranked.column_type(1), ranked.column_double(1), {}});
    }
  }
  return {};
}

// The ranking index's answer for the match terms: each quoted prefix term must be one token of
// the full-text tokenizer (the index holds single tokens; a term the tokenizer splits is a phrase).
std::optional<std::vector<RankedMessage>> rank_by_index(ConnectionGuard& writer, int64_t account,
                                                        const std::vector<std::string>& terms,
                                                        int64_t limit) {
  std::vector<std::string> prefixes;
  for (const std::string& term : terms) {
    // A term is "word"*: the word is between the quotes.
    auto tokens = message_query_tokens(writer, std::string_view(term).substr(1, term.size() - 3));
    if (!tokens || tokens->size() != 1) return std::nullopt;
    prefixes.push_back(std::move(tokens->front()));
  }
  return rank_messages_by_index(writer, account, prefixes, limit);
}

}  // namespace

std::vector<std::string> fts_match_terms(std::string_view query) {
  std::vector<std::string> terms;
  std::unordered_set<std::string> seen;
  for (std::string_view raw : split_white_space(query)) {
    const std::string_view word = strip_non_alnum(raw);
    if (word.empty()) continue;
    if (!seen.insert(text::ascii_lower(word)).second) continue;
    std::string term = "\"";
    for (char c : word)
      if (c != '"') term += c;
    term += "\"*";
    terms.push_back(std::move(term));
    if (terms.size() == kMaxMatchTerms) break;
  }
  return terms;
}

Result<json> search_conversation_messages(Database& db, const RequestContext* ctx, std::string_view query,
                                          int64_t limit) {
  const int64_t account = current_account_id(ctx);
  const std::vector<std::string> terms = fts_match_terms(query);
  std::string expression;
  for (const std::string& term : terms) {
    if (!expression.empty()) expression += " OR ";
    expression += term;
  }

  auto writer = db.lock_database_connection();
  if (!expression.empty()) {
    // An index that is missing or damaged cannot be prepared: the plain search answers instead.
    auto window = Statement::prepare_cached(writer, kFtsWindowSql);
    auto ranked = Statement::prepare_cached(writer, kFtsRankedSql);
    auto hit_stmt = Statement::prepare_cached(writer, kFtsHitSql);
    if (window && ranked && hit_stmt) {
      std::vector<Ranked> kept;
      // The ranking index answers exactly without ranking every match; when it cannot (a term
      // the tokenizer splits in two, too wide a prefix, no index), the full-text index ranks.
      if (auto indexed = rank_by_index(writer, account, terms, limit)) {
        for (RankedMessage& r : *indexed) kept.push_back({r.id, SQLITE_FLOAT, r.rank, std::move(r.match)});
      } else if (auto ranked_here = rank_by_full_text(*window, *ranked, account, expression, limit, kept);
                 !ranked_here) {
        return std::unexpected(ranked_here.error());
      }
      json hits = json::array();
      for (const Ranked& r : kept) {
        hit_stmt->reset();
        hit_stmt->bind(1, r.match.empty() ? expression : r.match).bind(2, r.id).bind(4, account);
        if (r.type == SQLITE_FLOAT || r.type == SQLITE_INTEGER)
          hit_stmt->bind(3, r.rank);
        else
          hit_stmt->bind(3, nullptr);
        auto row = hit_stmt->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) continue;
        auto hit = fts_search_hit_from_row(*hit_stmt);
        if (!hit) return std::unexpected(hit.error());
        hits.push_back(std::move(*hit));
      }
      if (!hits.empty()) return hits;
    }
  }

  auto stmt = Statement::prepare_cached(writer, kPlainSql);
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, account).bind(2, "%" + like_escaped(query) + "%").bind(3, limit);
  json hits = json::array();
  while (true) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return hits;
    auto hit = plain_search_hit_from_row(*stmt, query);
    if (!hit) return std::unexpected(hit.error());
    hits.push_back(std::move(*hit));
  }
}

}  // namespace sivo::db
