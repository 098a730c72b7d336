#include "db/stores/message_search_index.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/log.h"
#include "db/statement.h"
#include "sivo_db_embedded.h"

namespace sivo::db {
namespace {

// bm25()'s constants and the longest token, in bytes, the full-text index stores.
constexpr double kK1 = 1.2;
constexpr double kB = 0.75;
constexpr int kMaxTokenBytes = 32768;

// A prefix matching more tokens than this, or whose tokens other than its commonest hold more than
// kSideRowBudget messages in all, is ranked by the full-text index instead; so is a search that
// would read more than kReadBudget messages before its hits are settled.
constexpr size_t kMaxExpansion = 256;
constexpr int64_t kSideRowBudget = 20'000;
constexpr size_t kReadBudget = 60'000;

// messages_fts's tokenizer (the default one, unicode61 without options), reached through the
// connection's FTS5 interface.
class Tokenizer {
 public:
  explicit Tokenizer(sqlite3* connection) {
    fts5_api* api = nullptr;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(connection, "SELECT fts5(?1)", -1, &stmt, nullptr) != SQLITE_OK) return;
    sqlite3_bind_pointer(stmt, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
    sqlite3_step(stmt);
    sqlite3_finalize(stmt);
    if (api == nullptr || api->iVersion < 2) return;
    void* user_data = nullptr;
    if (api->xFindTokenizer(api, "unicode61", &user_data, &calls_) != SQLITE_OK) return;
    if (calls_.xCreate(user_data, nullptr, 0, &tokenizer_) != SQLITE_OK) tokenizer_ = nullptr;
  }
  ~Tokenizer() {
    if (tokenizer_ != nullptr) calls_.xDelete(tokenizer_);
  }
  Tokenizer(const Tokenizer&) = delete;
  Tokenizer& operator=(const Tokenizer&) = delete;

  bool ready() const { return tokenizer_ != nullptr; }

  // Calls on_token(token, colocated) for each token of `text`, cut to the bytes the index keeps.
  template <typename OnToken>
  bool each_token(std::string_view text, int flags, OnToken& on_token) {
    const auto call = [](void* context, int token_flags, const char* token, int bytes, int, int) -> int {
      (*static_cast<OnToken*>(context))(
          std::string_view(token, static_cast<size_t>(std::min(bytes, kMaxTokenBytes))),
          (token_flags & FTS5_TOKEN_COLOCATED) != 0);
      return SQLITE_OK;
    };
    const char* data = text.empty() ? "" : text.data();
    return calls_.xTokenize(tokenizer_, static_cast<void*>(&on_token), flags, data,
                            static_cast<int>(text.size()), call) == SQLITE_OK;
  }

 private:
  fts5_tokenizer calls_{};
  Fts5Tokenizer* tokenizer_ = nullptr;
};

// A message's tokens with their counts (sorted by token) and its length as the full-text index
// counts it: a token at the position of the one before it does not lengthen the text.
struct DocumentTerms {
  int64_t length = 0;
  std::vector<std::pair<std::string, int64_t>> counts;
};

std::optional<DocumentTerms> document_terms(Tokenizer& tokenizer, std::string_view text) {
  DocumentTerms out;
  std::unordered_map<std::string, int64_t> counts;
  auto on_token = [&](std::string_view token, bool colocated) {
    if (!colocated || out.length == 0) ++out.length;
    ++counts[std::string(token)];
  };
  if (!tokenizer.each_token(text, FTS5_TOKENIZE_DOCUMENT, on_token)) return std::nullopt;
  out.counts.assign(counts.begin(), counts.end());
  std::sort(out.counts.begin(), out.counts.end());
  return out;
}

void append_varint(std::string& out, uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

bool read_varint(std::string_view in, size_t& at, uint64_t& value) {
  value = 0;
  for (int shift = 0; at < in.size() && shift < 64; shift += 7) {
    const auto byte = static_cast<unsigned char>(in[at++]);
    value |= static_cast<uint64_t>(byte & 0x7F) << shift;
    if ((byte & 0x80) == 0) return true;
  }
  return false;
}

// Calls on_term(token id, count) for each pair of a row's terms blob; false when it is damaged.
template <typename OnTerm>
bool each_term(std::string_view blob, OnTerm&& on_term) {
  size_t at = 0;
  while (at < blob.size()) {
    uint64_t token = 0;
    uint64_t count = 0;
    if (!read_varint(blob, at, token) || !read_varint(blob, at, count)) return false;
    on_term(static_cast<int64_t>(token), static_cast<int64_t>(count));
  }
  return true;
}

// Runs the body in a transaction of its own unless the caller already holds one; the changes are
// kept only when the body succeeds.
template <typename Body>
bool in_transaction(ConnectionGuard& writer, Body&& body) {
  sqlite3* c = writer.get();
  const bool own = sqlite3_get_autocommit(c) != 0;
  if (own) {
    if (!exec_batch(c, "BEGIN IMMEDIATE")) return false;
  } else if (!exec_batch(c, "SAVEPOINT message_search_index")) {
    return false;
  }
  const bool done = body();
  if (own) {
    if (done && exec_batch(c, "COMMIT")) return true;
    exec_guarded(c, "ROLLBACK");
    return false;
  }
  if (!done) exec_guarded(c, "ROLLBACK TO message_search_index");
  exec_guarded(c, "RELEASE message_search_index");
  return done;
}

std::optional<int64_t> single_int(const Preparer& prepare, std::string_view sql) {
  auto stmt = prepare(sql);
  if (!stmt) return std::nullopt;
  auto row = stmt->step();
  if (!row || !*row || stmt->column_is_null(0)) return std::nullopt;
  return stmt->column_int64(0);
}

bool run_bound(const Preparer& prepare, std::string_view sql, std::initializer_list<int64_t> values) {
  auto stmt = prepare(sql);
  if (!stmt) return false;
  int index = 0;
  for (int64_t v : values) stmt->bind(++index, v);
  return stmt->run().has_value();
}

// Removes what the index holds for the message.
bool unindex_message(const Preparer& writer, int64_t id) {
  int64_t length = 0;
  std::string terms;
  {
    auto read = writer("SELECT length, terms FROM message_search_rows WHERE message_id = ?1");
    if (!read) return false;
    read->bind(1, id);
    auto row = read->step();
    if (!row) return false;
    if (!*row) return true;
    length = read->column_int64(0);
    terms = read->column_blob(1);
  }
  bool ok = true;
  const bool whole = each_term(terms, [&](int64_t token, int64_t count) {
    ok = ok &&
         run_bound(writer,
                   "DELETE FROM message_search_postings WHERE token_id = ?1 AND tf = ?2 AND length = ?3 AND "
                   "message_id = ?4",
                   {token, count, length, id}) &&
         run_bound(writer, "UPDATE message_search_tokens SET rows = rows - 1 WHERE id = ?1", {token});
  });
  return ok && whole && run_bound(writer, "DELETE FROM message_search_rows WHERE message_id = ?1", {id}) &&
         run_bound(writer,
                   "UPDATE message_search_totals SET rows = rows - 1, tokens = tokens - ?1 WHERE id = 1",
                   {length});
}

std::optional<int64_t> token_id_for(const Preparer& writer, const std::string& token) {
  auto find = writer("SELECT id FROM message_search_tokens WHERE token = ?1");
  if (!find) return std::nullopt;
  find->bind(1, std::string_view(token));
  auto row = find->step();
  if (!row) return std::nullopt;
  if (*row) return find->column_int64(0);
  auto insert = writer("INSERT INTO message_search_tokens (token, rows) VALUES (?1, 0)");
  if (!insert) return std::nullopt;
  insert->bind(1, std::string_view(token));
  if (!insert->run()) return std::nullopt;
  return insert->last_insert_rowid();
}

// Indexes the message's full-text row, when it has one.
bool index_message(const Preparer& writer, Tokenizer& tokenizer, int64_t id) {
  std::optional<DocumentTerms> doc;
  {
    auto read = writer("SELECT content FROM messages_fts WHERE rowid = ?1");
    if (!read) return false;
    read->bind(1, id);
    auto row = read->step();
    if (!row) return false;
    if (!*row) return true;
    doc = document_terms(tokenizer, read->column_view(0));
  }
  if (!doc) return false;
  std::string blob;
  for (const auto& [token, count] : doc->counts) {
    auto token_id = token_id_for(writer, token);
    if (!token_id) return false;
    if (!run_bound(writer, "UPDATE message_search_tokens SET rows = rows + 1 WHERE id = ?1", {*token_id}) ||
        !run_bound(
            writer,
            "INSERT INTO message_search_postings (token_id, tf, length, message_id) VALUES (?1, ?2, ?3, ?4)",
            {*token_id, count, doc->length, id}))
      return false;
    append_varint(blob, static_cast<uint64_t>(*token_id));
    append_varint(blob, static_cast<uint64_t>(count));
  }
  auto insert = writer("INSERT INTO message_search_rows (message_id, length, terms) VALUES (?1, ?2, ?3)");
  if (!insert) return false;
  insert->bind(1, id).bind(2, doc->length).bind_blob(3, blob);
  return insert->run().has_value() &&
         run_bound(writer,
                   "UPDATE message_search_totals SET rows = rows + 1, tokens = tokens + ?1 WHERE id = 1",
                   {doc->length});
}

// The whole index again from messages_fts, written in key order (much faster than row by row).
bool rebuild_index(ConnectionGuard& writer) {
  const auto started = std::chrono::steady_clock::now();
  Tokenizer tokenizer(writer.get());
  if (!tokenizer.ready()) return false;
  int64_t indexed = 0;
  const bool built = in_transaction(writer, [&] {
    if (!exec_batch(writer.get(),
                    "DELETE FROM message_search_postings; DELETE FROM message_search_rows; "
                    "DELETE FROM message_search_tokens; DELETE FROM message_search_totals; "
                    "DELETE FROM message_search_queue;"))
      return false;
    struct Posting {
      uint32_t token;
      uint16_t tf;
      uint16_t length;
      int64_t message;
    };
    std::unordered_map<std::string, uint32_t> ids;
    std::vector<std::string> tokens;
    std::vector<int64_t> token_rows;
    std::vector<Posting> postings;
    int64_t total_tokens = 0;
    auto read = Statement::prepare(writer.get(), "SELECT rowid, content FROM messages_fts");
    auto insert_row = Statement::prepare(
        writer.get(), "INSERT INTO message_search_rows (message_id, length, terms) VALUES (?1, ?2, ?3)");
    if (!read || !insert_row) return false;
    std::string blob;
    while (true) {
      auto row = read->step();
      if (!row) return false;
      if (!*row) break;
      const int64_t id = read->column_int64(0);
      auto doc = document_terms(tokenizer, read->column_view(1));
      if (!doc || doc->length > std::numeric_limits<uint16_t>::max()) return false;
      blob.clear();
      for (const auto& [token, count] : doc->counts) {
        auto [at, fresh] = ids.try_emplace(token, static_cast<uint32_t>(tokens.size() + 1));
        if (fresh) {
          tokens.push_back(token);
          token_rows.push_back(0);
        }
        ++token_rows[at->second - 1];
        postings.push_back(
            {at->second, static_cast<uint16_t>(count), static_cast<uint16_t>(doc->length), id});
        append_varint(blob, at->second);
        append_varint(blob, static_cast<uint64_t>(count));
      }
      insert_row->bind(1, id).bind(2, doc->length).bind_blob(3, blob);
      if (!insert_row->run()) return false;
      insert_row->reset();
      ++indexed;
      total_tokens += doc->length;
    }
    auto insert_token = Statement::prepare(
        writer.get(), "INSERT INTO message_search_tokens (id, token, rows) VALUES (?1, ?2, ?3)");
    if (!insert_token) return false;
    for (size_t i = 0; i < tokens.size(); ++i) {
      insert_token->bind(1, static_cast<int64_t>(i + 1))
          .bind(2, std::string_view(tokens[i]))
          .bind(3, token_rows[i]);
      if (!insert_token->run()) return false;
      insert_token->reset();
    }
    std::sort(postings.begin(), postings.end(), [](const Posting& a, const Posting& b) {
      return std::tie(a.token, a.tf, a.length, a.message) < std::tie(b.token, b.tf, b.length, b.message);
    });
    auto insert_posting = Statement::prepare(
        writer.get(),
        "INSERT INTO message_search_postings (token_id, tf, length, message_id) VALUES (?1, ?2, ?3, ?4)");
    if (!insert_posting) return false;
    for (const Posting& p : postings) {
      insert_posting->bind(1, static_cast<int64_t>(p.token))
          .bind(2, static_cast<int64_t>(p.tf))
          .bind(3, static_cast<int64_t>(p.length))
          .bind(4, p.message);
      if (!insert_posting->run()) return false;
      insert_posting->reset();
    }
    auto totals = Statement::prepare(
        writer.get(), "INSERT INTO message_search_totals (id, rows, tokens) VALUES (1, ?1, ?2)");
    if (!totals) return false;
    totals->bind(1, indexed).bind(2, total_tokens);
    return totals->run().has_value();
  });
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // A build of a few messages is not worth a line; one that holds up an open for a second is.
  if (built && seconds >= 1.0)
    log::out("[Database] message ranking index built: " + std::to_string(indexed) + " messages in " +
             std::to_string(seconds) + " s");
  else if (!built)
    log::err(
        "[Database] the message ranking index could not be built; searches rank with the full-text index");
  return built;
}

// How SQLite orders two values of a column (NULL, then numbers, then text, then blobs; text and
// blobs by their bytes), for the tie-break on created_at.
struct SortValue {
  int kind = 0;  // 0 NULL, 1 number, 2 text, 3 blob
  bool integer = false;
  int64_t i = 0;
  double d = 0;
  std::string bytes;

  static SortValue of(const Statement& stmt, int column) {
    SortValue v;
    switch (stmt.column_type(column)) {
      case SQLITE_INTEGER:
        v.kind = 1;
        v.integer = true;
        v.i = stmt.column_int64(column);
        break;
      case SQLITE_FLOAT:
        v.kind = 1;
        v.d = stmt.column_double(column);
        break;
      case SQLITE_TEXT:
        v.kind = 2;
        v.bytes = stmt.column_blob(column);
        break;
      case SQLITE_BLOB:
        v.kind = 3;
        v.bytes = stmt.column_blob(column);
        break;
      default:
        break;
    }
    return v;
  }
};

int compare(const SortValue& a, const SortValue& b) {
  if (a.kind != b.kind) return a.kind < b.kind ? -1 : 1;
  if (a.kind == 0) return 0;
  if (a.kind == 1) {
    if (a.integer && b.integer) return a.i < b.i ? -1 : (a.i > b.i ? 1 : 0);
    const long double x = a.integer ? static_cast<long double>(a.i) : a.d;
    const long double y = b.integer ? static_cast<long double>(b.i) : b.d;
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  const int c = a.bytes.compare(b.bytes);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// One scored match: its bm25 sum (the rank with its sign turned, larger is better) and the keys
// that order equal ranks.
struct Scored {
  double goodness = 0;
  SortValue created_at;
  int64_t id = 0;
};

bool ranks_before(const Scored& a, const Scored& b) {
  if (a.goodness != b.goodness) return a.goodness > b.goodness;
  const int c = compare(a.created_at, b.created_at);
  if (c != 0) return c > 0;
  return a.id < b.id;
}

struct Phrase {
  std::string prefix;
  std::vector<int64_t> tokens;  // the indexed tokens the prefix matches
  std::vector<std::string> names;
  std::vector<int64_t> rows;  // messages holding each
  size_t commonest = 0;
  int64_t hits = 0;  // messages the phrase matches
  double idf = 0;
};

// The messages of one (token, count) pair, shortest first, read a page at a time.
struct Cursor {
  size_t phrase = 0;
  int64_t token = 0;
  int64_t tf = 0;
  std::vector<std::pair<int64_t, int64_t>> page;  // (length, message id)
  size_t at = 0;
  size_t page_size = 64;
  bool exhausted = false;
  double bound = 0;  // the phrase's bm25 term for the head (no unread message here has more)
};

class IndexRanking {
 public:
  IndexRanking(ConnectionGuard& writer, int64_t account, int64_t rows, int64_t tokens)
      : writer_(writer),
        account_(account),
        rows_(rows),
        avgdl_(static_cast<double>(tokens) / static_cast<double>(rows)) {}

  std::optional<std::vector<RankedMessage>> run(const std::vector<std::string>& prefixes, int64_t limit) {
    limit_ = static_cast<size_t>(limit);
    if (!expand(prefixes)) return std::nullopt;
    // Every message of a phrase's rarer tokens is read and scored first: it gives the phrase's
    // match count and leaves, unread, only messages whose count for the phrase is that of its
    // commonest token, which the cursors below read in rank order.
    std::vector<int64_t> side;
    {
      std::unordered_set<int64_t> seen_side;
      for (const Phrase& p : phrases_)
        for (size_t t = 0; t < p.tokens.size(); ++t) {
          if (t == p.commonest) continue;
          auto list = Statement::prepare_cached(
              writer_, "SELECT message_id FROM message_search_postings WHERE token_id = ?1");
          if (!list) return std::nullopt;
          list->bind(1, p.tokens[t]);
          while (true) {
            auto row = list->step();
            if (!row) return std::nullopt;
            if (!*row) break;
            const int64_t id = list->column_int64(0);
            if (seen_side.insert(id).second) side.push_back(id);
          }
        }
    }
    std::vector<Facts> side_facts;
    side_facts.reserve(side.size());
    for (int64_t id : side) {
      auto facts = read_facts(id);
      if (!facts) return std::nullopt;
      side_facts.push_back(std::move(*facts));
    }
    for (size_t i = 0; i < phrases_.size(); ++i) {
      Phrase& p = phrases_[i];
      p.hits = p.tokens.empty() ? 0 : p.rows[p.commonest];
      for (const Facts& f : side_facts)
        if (f.freq[i] > 0 && !f.has_commonest[i]) ++p.hits;
      // As bm25() has it: a phrase in half the messages or more weighs almost nothing.
      p.idf = std::log((rows_ - p.hits + 0.5) / (p.hits + 0.5));
      if (p.idf <= 0.0) p.idf = 1e-6;
    }
    for (Facts& f : side_facts) {
      seen_.insert(f.id);
      if (!consider(f)) return std::nullopt;
    }
    if (!open_cursors()) return std::nullopt;

    // Reads the phrases in turn, each from its cursor with the highest bound, until the hits
    // kept rank strictly above the best any unread message could reach, or reach it and the
    // messages that could tie with them are settled.
    size_t turn = 0;
    size_t reads = 0;
    while (true) {
      const double ceiling = unread_ceiling();
      if (best_.size() == limit_ && best_.back().goodness > ceiling) break;
      if (best_.size() == limit_ && best_.back().goodness == ceiling) {
        auto settled = settle_ties();
        if (!settled) return std::nullopt;
        if (*settled) break;
      }
      // Every other read takes the cursor with the highest bound anywhere (a rare phrase's
      // messages settle most searches soonest); the reads between go to the phrases in turn, so
      // a common phrase whose next counts are few is not left waiting behind a long cursor.
      Cursor* next = nullptr;
      if (++reads % 2 == 0) {
        for (Cursor& c : cursors_)
          if (!c.exhausted && (next == nullptr || c.bound > next->bound)) next = &c;
      }
      for (size_t tries = 0; tries < phrases_.size() && next == nullptr; ++tries, ++turn)
        next = top_cursor(turn % phrases_.size());
      if (next == nullptr) break;
      const int64_t id = next->page[next->at].second;
      if (!advance(*next)) return std::nullopt;
      if (!seen_.insert(id).second) continue;
      if (seen_.size() > kReadBudget) return std::nullopt;
      auto facts = read_facts(id);
      if (!facts || !consider(*facts)) return std::nullopt;
    }
    std::vector<RankedMessage> out;
    out.reserve(best_.size());
    for (const Scored& s : best_) {
      auto match = snippet_match(s.id);
      if (!match) return std::nullopt;
      out.push_back({s.id, -1.0 * s.goodness, std::move(*match)});
    }
    return out;
  }

 private:
  struct Facts {
    int64_t id = 0;
    double length = 0;
    std::vector<double> freq;
    std::vector<bool> has_commonest;
  };

  // The snippet expression for a hit: per phrase, the one token of its prefix the message holds
  // (or, holding none, any token of the prefix; holding two or more, the prefix itself).
  std::optional<std::string> snippet_match(int64_t id) {
    auto stmt =
        Statement::prepare_cached(writer_, "SELECT terms FROM message_search_rows WHERE message_id = ?1");
    if (!stmt) return std::nullopt;
    stmt->bind(1, id);
    auto row = stmt->step();
    if (!row || !*row) return std::nullopt;
    std::vector<std::vector<size_t>> held(phrases_.size());
    const bool whole = each_term(stmt->column_view(0), [&](int64_t token, int64_t) {
      auto at = phrase_of_token_.find(token);
      if (at == phrase_of_token_.end()) return;
      for (size_t i : at->second) {
        const auto& tokens = phrases_[i].tokens;
        held[i].push_back(
            static_cast<size_t>(std::find(tokens.begin(), tokens.end(), token) - tokens.begin()));
      }
    });
    if (!whole) return std::nullopt;
    std::string match;
    for (size_t i = 0; i < phrases_.size(); ++i) {
      const Phrase& p = phrases_[i];
      if (!match.empty()) match += " OR ";
      // Tokens are runs of letters and digits: none holds a double quote.
      if (held[i].size() == 1)
        match += "\"" + p.names[held[i].front()] + "\"";
      else if (held[i].empty() && !p.names.empty())
        match += "\"" + p.names.front() + "\"";
      else
        match += "\"" + p.prefix + "\"*";
    }
    return match;
  }

  bool expand(const std::vector<std::string>& prefixes) {
    auto stmt = Statement::prepare_cached(
        writer_, "SELECT id, token, rows FROM message_search_tokens WHERE token >= ?1 ORDER BY token");
    if (!stmt) return false;
    int64_t side_rows = 0;
    for (size_t i = 0; i < prefixes.size(); ++i) {
      Phrase p;
      p.prefix = prefixes[i];
      stmt->reset();
      stmt->bind(1, std::string_view(prefixes[i]));
      while (true) {
        auto row = stmt->step();
        if (!row) return false;
        if (!*row || !stmt->column_view(1).starts_with(prefixes[i])) break;
        const int64_t rows = stmt->column_int64(2);
        if (rows <= 0) continue;
        if (p.tokens.size() == kMaxExpansion) return false;
        const int64_t token = stmt->column_int64(0);
        p.tokens.push_back(token);
        p.names.emplace_back(stmt->column_view(1));
        p.rows.push_back(rows);
        phrase_of_token_[token].push_back(i);
      }
      for (size_t t = 0; t < p.tokens.size(); ++t)
        if (p.rows[t] > p.rows[p.commonest]) p.commonest = t;
      for (size_t t = 0; t < p.tokens.size(); ++t)
        if (t != p.commonest) side_rows += p.rows[t];
      if (side_rows > kSideRowBudget) return false;
      phrases_.push_back(std::move(p));
    }
    return true;
  }

  std::optional<Facts> read_facts(int64_t id) {
    auto stmt = Statement::prepare_cached(
        writer_, "SELECT length, terms FROM message_search_rows WHERE message_id = ?1");
    if (!stmt) return std::nullopt;
    stmt->bind(1, id);
    auto row = stmt->step();
    if (!row || !*row) return std::nullopt;
    Facts f;
    f.id = id;
    f.length = static_cast<double>(stmt->column_int64(0));
    f.freq.assign(phrases_.size(), 0.0);
    f.has_commonest.assign(phrases_.size(), false);
    const bool whole = each_term(stmt->column_view(1), [&](int64_t token, int64_t count) {
      auto at = phrase_of_token_.find(token);
      if (at == phrase_of_token_.end()) return;
      for (size_t i : at->second) {
        // bm25() adds one per occurrence; a count is the same whole number.
        f.freq[i] += static_cast<double>(count);
        if (phrases_[i].tokens[phrases_[i].commonest] == token) f.has_commonest[i] = true;
      }
    });
    if (!whole) return std::nullopt;
    return f;
  }

  // The phrase's bm25 term for a message with `freq` occurrences and `length` tokens, computed as
  // bm25() computes it.
  double term(size_t i, double freq, double length) const {
    return phrases_[i].idf * ((freq * (kK1 + 1.0)) / (freq + kK1 * (1 - kB + kB * length / avgdl_)));
  }

  double goodness(const Facts& f) const {
    double score = 0.0;
    for (size_t i = 0; i < phrases_.size(); ++i) score += term(i, f.freq[i], f.length);
    return score;
  }

  // Keeps the message among the hits when it is the account's and ranks before the last one
  // kept; the account and time are looked up only for a message whose rank lets it in. False on
  // an error.
  bool consider(const Facts& f) {
    if (limit_ == 0) return true;
    const double g = goodness(f);
    if (best_.size() == limit_ && g < best_.back().goodness) return true;
    auto stmt = Statement::prepare_cached(writer_,
                                          "SELECT m.created_at, c.user_id = ?2 FROM messages m "
                                          "JOIN conversations c ON c.id = m.conversation_id WHERE m.id = ?1");
    if (!stmt) return false;
    stmt->bind(1, f.id).bind(2, account_);
    auto row = stmt->step();
    if (!row) return false;
    if (!*row || stmt->column_type(1) == SQLITE_NULL || stmt->column_int64(1) == 0) return true;
    Scored s{g, SortValue::of(*stmt, 0), f.id};
    if (best_.size() == limit_ && !ranks_before(s, best_.back())) return true;
    auto at = std::upper_bound(best_.begin(), best_.end(), s, ranks_before);
    best_.insert(at, std::move(s));
    if (best_.size() > limit_) best_.pop_back();
    return true;
  }

  bool load_page(Cursor& c) {
    auto stmt =
        Statement::prepare_cached(writer_,
                                  "SELECT length, message_id FROM message_search_postings "
                                  "WHERE token_id = ?1 AND tf = ?2 AND (length, message_id) > (?3, ?4) "
                                  "ORDER BY length, message_id LIMIT ?5");
    if (!stmt) return false;
    const auto [length, id] =
        c.page.empty() ? std::pair<int64_t, int64_t>{-1, std::numeric_limits<int64_t>::min()} : c.page.back();
    stmt->bind(1, c.token)
        .bind(2, c.tf)
        .bind(3, length)
        .bind(4, id)
        .bind(5, static_cast<int64_t>(c.page_size));
    c.page.clear();
    c.at = 0;
    while (true) {
      auto row = stmt->step();
      if (!row) return false;
      if (!*row) break;
      c.page.emplace_back(stmt->column_int64(0), stmt->column_int64(1));
    }
    c.page_size = std::min<size_t>(c.page_size * 2, 2048);
    c.exhausted = c.page.empty();
    if (!c.exhausted)
      c.bound = term(c.phrase, static_cast<double>(c.tf), static_cast<double>(c.page.front().first));
    return true;
  }

  bool advance(Cursor& c) {
    if (++c.at < c.page.size()) {
      c.bound = term(c.phrase, static_cast<double>(c.tf), static_cast<double>(c.page[c.at].first));
      return true;
    }
    return load_page(c);
  }

  // When the last hit kept ranks exactly at the ceiling, unread messages can only tie with it by
  // reaching, in every phrase still read, the bound of that phrase's top cursor: by holding its
  // token that many times at its head's length (any other count or length gives a term smaller
  // by far more than the rounding of a sum, so a smaller sum). With one top cursor per phrase at
  // one length, those messages are the account's messages in every top cursor's class, and the
  // ones among them that can still be hits are the first `limit` in the order of equal ranks,
  // which one statement returns. Merged with the hits kept, they settle the search. Nothing on an
  // error; false when the shortcut does not apply (reading goes on).
  std::optional<bool> settle_ties() {
    std::vector<const Cursor*> tops;
    for (size_t i = 0; i < phrases_.size(); ++i) {
      const Cursor* top = top_cursor(i);
      if (top == nullptr) continue;
      for (const Cursor& c : cursors_)
        if (&c != top && c.phrase == i && !c.exhausted && c.bound == top->bound) return false;
      tops.push_back(top);
    }
    if (tops.empty()) return true;
    const int64_t length = tops.front()->page[tops.front()->at].first;
    for (const Cursor* c : tops)
      if (c->page[c->at].first != length) return true;  // no message has two lengths
    // The phrase with the fewest messages leads the join.
    std::sort(tops.begin(), tops.end(), [this](const Cursor* a, const Cursor* b) {
      return phrases_[a->phrase].idf > phrases_[b->phrase].idf;
    });
    std::string sql = "SELECT p0.message_id FROM message_search_postings p0 ";
    for (size_t j = 1; j < tops.size(); ++j) {
      const std::string p = "p" + std::to_string(j);
      const std::string at = std::to_string(4 + 2 * (j - 1));
      sql += "JOIN message_search_postings " + p + " ON " + p + ".token_id = ?" + at + " AND " + p +
             ".tf = ?" + std::to_string(5 + 2 * (j - 1)) + " AND " + p + ".length = p0.length AND " + p +
             ".message_id = p0.message_id ";
    }
    sql +=
        "JOIN messages m ON m.id = p0.message_id JOIN conversations c ON c.id = m.conversation_id "
        "WHERE p0.token_id = ?1 AND p0.tf = ?2 AND p0.length = ?3 AND c.user_id = ?" +
        std::to_string(4 + 2 * (tops.size() - 1)) + " ORDER BY m.created_at DESC, m.id LIMIT ?" +
        std::to_string(5 + 2 * (tops.size() - 1));
    auto stmt = Statement::prepare_cached(writer_, sql);
    if (!stmt) return std::nullopt;
    stmt->bind(1, tops[0]->token).bind(2, tops[0]->tf).bind(3, length);
    for (size_t j = 1; j < tops.size(); ++j)
      stmt->bind(static_cast<int>(4 + 2 * (j - 1)), tops[j]->token)
          .bind(static_cast<int>(5 + 2 * (j - 1)), tops[j]->tf);
    stmt->bind(static_cast<int>(4 + 2 * (tops.size() - 1)), account_)
        .bind(static_cast<int>(5 + 2 * (tops.size() - 1)), static_cast<int64_t>(limit_));
    std::vector<int64_t> tied;
    while (true) {
      auto row = stmt->step();
      if (!row) return std::nullopt;
      if (!*row) break;
      tied.push_back(stmt->column_int64(0));
    }
    for (int64_t id : tied) {
      if (std::any_of(best_.begin(), best_.end(), [id](const Scored& s) { return s.id == id; })) continue;
      auto facts = read_facts(id);
      if (!facts) return std::nullopt;
      seen_.insert(id);
      if (!consider(*facts)) return std::nullopt;
    }
    return true;
  }

  // One cursor per count the commonest token of each phrase occurs with.
  bool open_cursors() {
    for (size_t i = 0; i < phrases_.size(); ++i) {
      const Phrase& p = phrases_[i];
      if (p.tokens.empty()) continue;
      auto counts = Statement::prepare_cached(
          writer_, "SELECT max(tf) FROM message_search_postings WHERE token_id = ?1 AND tf < ?2");
      if (!counts) return false;
      int64_t below = std::numeric_limits<int64_t>::max();
      while (true) {
        counts->reset();
        counts->bind(1, p.tokens[p.commonest]).bind(2, below);
        auto row = counts->step();
        if (!row) return false;
        if (!*row || counts->column_is_null(0)) break;
        below = counts->column_int64(0);
        Cursor c;
        c.phrase = i;
        c.token = p.tokens[p.commonest];
        c.tf = below;
        if (!load_page(c)) return false;
        if (!c.exhausted) cursors_.push_back(std::move(c));
      }
    }
    return true;
  }

  Cursor* top_cursor(size_t phrase) {
    Cursor* top = nullptr;
    for (Cursor& c : cursors_)
      if (c.phrase == phrase && !c.exhausted && (top == nullptr || c.bound > top->bound)) top = &c;
    return top;
  }

  // The most an unread message can reach: per phrase, the highest head bound of its cursors (an
  // unread message holds no rarer token of any phrase), summed in phrase order as bm25() sums.
  double unread_ceiling() {
    double sum = 0.0;
    for (size_t i = 0; i < phrases_.size(); ++i) {
      const Cursor* top = top_cursor(i);
      sum += top == nullptr ? 0.0 : top->bound;
    }
    return sum;
  }

  ConnectionGuard& writer_;
  int64_t account_;
  int64_t rows_;
  double avgdl_;
  size_t limit_ = 0;
  std::vector<Phrase> phrases_;
  std::unordered_map<int64_t, std::vector<size_t>> phrase_of_token_;
  std::vector<Cursor> cursors_;
  std::unordered_set<int64_t> seen_;
  std::vector<Scored> best_;
};

}  // namespace

namespace {

// Applies the queue with statements from `prepare`.
bool refresh_with(const Preparer& prepare) {
  ConnectionGuard& writer = prepare.writer;
  auto indexed = single_int(prepare, "SELECT rows FROM message_search_totals WHERE id = 1");
  if (!indexed) return false;
  auto queued = single_int(prepare, "SELECT count(*) FROM message_search_queue");
  if (!queued) return false;
  if (*queued == 0) return true;
  if (*queued > 1000 && *queued * 8 > *indexed) return rebuild_index(writer);
  Tokenizer tokenizer(writer.get());
  if (!tokenizer.ready()) return false;
  return in_transaction(writer, [&] {
    std::vector<int64_t> ids;
    {
      auto list = prepare("SELECT message_id FROM message_search_queue");
      if (!list) return false;
      while (true) {
        auto row = list->step();
        if (!row) return false;
        if (!*row) break;
        ids.push_back(list->column_int64(0));
      }
    }
    for (int64_t id : ids)
      if (!unindex_message(prepare, id) || !index_message(prepare, tokenizer, id) ||
          !run_bound(prepare, "DELETE FROM message_search_queue WHERE message_id = ?1", {id}))
        return false;
    return true;
  });
}

}  // namespace

bool refresh_message_search_index(ConnectionGuard& writer) { return refresh_with({writer}); }

void ensure_message_search_index(ConnectionGuard& writer) {
  if (auto made = exec_batch(writer.get(), schema_sql::message_search_index_sql()); !made) {
    log::err("[Database] the message ranking index could not be made (" + made.error().message + ")");
    return;
  }
  const Preparer at_open{writer, false};
  if (!single_int(at_open, "SELECT rows FROM message_search_totals WHERE id = 1")) {
    (void)rebuild_index(writer);
    return;
  }
  const bool level = refresh_with(at_open);
  const auto indexed = single_int(at_open, "SELECT rows FROM message_search_totals WHERE id = 1");
  const auto full_text = single_int(at_open, "SELECT count(*) FROM messages_fts_docsize");
  if (!level || (full_text && indexed != full_text)) (void)rebuild_index(writer);
}

std::optional<std::vector<std::string>> message_query_tokens(ConnectionGuard& writer, std::string_view text) {
  Tokenizer tokenizer(writer.get());
  if (!tokenizer.ready()) return std::nullopt;
  std::vector<std::string> tokens;
  auto on_token = [&](std::string_view token, bool) { tokens.emplace_back(token); };
  if (!tokenizer.each_token(text, FTS5_TOKENIZE_QUERY | FTS5_TOKENIZE_PREFIX, on_token)) return std::nullopt;
  return tokens;
}

std::optional<std::vector<RankedMessage>> rank_messages_by_index(ConnectionGuard& writer, int64_t account,
                                                                 const std::vector<std::string>& prefixes,
                                                                 int64_t limit) {
  if (!refresh_message_search_index(writer)) return std::nullopt;
  if (limit <= 0) return std::vector<RankedMessage>{};
  auto stmt =
      Statement::prepare_cached(writer, "SELECT rows, tokens FROM message_search_totals WHERE id = 1");
  if (!stmt) return std::nullopt;
  auto row = stmt->step();
  if (!row || !*row) return std::nullopt;
  const int64_t rows = stmt->column_int64(0);
  const int64_t tokens = stmt->column_int64(1);
  stmt->reset();
  if (rows <= 0) return std::vector<RankedMessage>{};
  IndexRanking ranking(writer, account, rows, tokens);
  return ranking.run(prefixes, limit);
}

}  // namespace sivo::db
