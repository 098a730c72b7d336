#include "db/memory/memory_term_index.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <unordered_map>
#include <unordered_set>

#include "core/text.h"
#include "db/memory/connection_state.h"
#include "db/memory/memory_model.h"
#include "db/row_reading.h"
#include "db/statement.h"

namespace sivo::db {
namespace {

constexpr size_t kRowsPerTransaction = 4000;
// Queued rows a count applies before answering; with more the caller counts over the table.
constexpr size_t kRowsAppliedBeforeCount = 2000;

// One account's word counts as the process holds them, mirroring memory_term_counts at the
// persisted `token`. Words sit in one text, each after a line feed, so a term's occurrences in
// every word are found with one substring search. The entries holding each word are read on the
// first count the word counts cannot decide, and kept in step from then on.
struct AccountWords {
  int64_t token = 0;
  int64_t total = 0;
  std::string joined;
  std::vector<size_t> starts;  // offset of each word in `joined`, ascending
  std::vector<int64_t> counts;
  std::unordered_map<std::string, size_t> slots;
  bool has_entries = false;
  std::vector<std::vector<int64_t>> entries;  // per word, when has_entries

  size_t slot_of(const std::string& word) {
    auto [it, inserted] = slots.try_emplace(word, starts.size());
    if (inserted) {
      joined += '\n';
      starts.push_back(joined.size());
      joined += word;
      counts.push_back(0);
      if (has_entries) entries.emplace_back();
    }
    return it->second;
  }
  void add(const std::string& word, int64_t delta) { counts[slot_of(word)] += delta; }
  void add_entry(const std::string& word, int64_t id) { entries[slot_of(word)].push_back(id); }
  void remove_entry(const std::string& word, int64_t id) {
    auto it = slots.find(word);
    if (it == slots.end()) return;
    auto& ids = entries[it->second];
    if (auto at = std::find(ids.begin(), ids.end(), id); at != ids.end()) {
      *at = ids.back();
      ids.pop_back();
    }
  }
};

using Vocabulary = std::unordered_map<int64_t, AccountWords>;

// The copies belong to the writer connection and go with it.
ConnectionState<Vocabulary>& vocabularies() {
  static ConnectionState<Vocabulary> state("sivo_memory_term_vocabulary");
  return state;
}

Vocabulary& vocabulary_of(ConnectionGuard& writer) { return vocabularies().of(writer); }

int64_t fresh_token() {
  static std::mutex mutex;
  static std::mt19937_64 random{std::random_device{}()};
  std::lock_guard lock(mutex);
  int64_t token = 0;
  while (token == 0) token = static_cast<int64_t>(random() >> 1);
  return token;
}

std::string join_words(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += '\n';
    out += w;
  }
  return out;
}

// Statements of the index, kept on the connection for the turn's paths; prepared afresh on the
// open-time paths, which leave the connection's statement cache as they found it.
bool index_present(const Preparer& prepare) {
  return prepare("SELECT 1 FROM memory_term_queue LIMIT 1").has_value();
}

struct AccountDelta {
  int64_t total = 0;
  std::map<std::string, int64_t> words;
  std::vector<std::pair<int64_t, std::vector<std::string>>> removed, added;  // entry, its words
};

// Applies the deltas of one batch to the count tables; the new token of each account.
Result<std::map<int64_t, std::pair<int64_t, int64_t>>> store_deltas(
    const Preparer& prepare, const std::map<int64_t, AccountDelta>& deltas) {
  std::map<int64_t, std::pair<int64_t, int64_t>> tokens;  // account -> (old token, new token)
  auto read = prepare("SELECT token FROM memory_term_totals WHERE user_id = ?1");
  auto upsert = prepare(
      "INSERT INTO memory_term_counts (user_id, term, entries) VALUES (?1, ?2, ?3) ON CONFLICT(user_id, "
      "term) DO "
      "UPDATE SET entries = entries + excluded.entries");
  auto drop = prepare("DELETE FROM memory_term_counts WHERE user_id = ?1 AND term = ?2 AND entries <= 0");
  auto totals = prepare(
      "INSERT INTO memory_term_totals (user_id, trusted, token) VALUES (?1, ?2, ?3) ON CONFLICT(user_id) DO "
      "UPDATE "
      "SET trusted = trusted + excluded.trusted, token = excluded.token");
  for (auto* statement : {&read, &upsert, &drop, &totals})
    if (!*statement) return fail(statement->error().message);
  for (const auto& [account, delta] : deltas) {
    int64_t old_token = 0;
    read->reset();
    read->bind(1, account);
    if (auto row = read->step(); row && *row) old_token = read->column_int64(0);
    read->reset();
    for (const auto& [word, change] : delta.words) {
      if (change == 0) continue;
      upsert->reset();
      upsert->bind(1, account).bind(2, std::string_view(word)).bind(3, change);
      if (auto done = upsert->run(); !done) return fail(done.error().message);
      if (change < 0) {
        drop->reset();
        drop->bind(1, account).bind(2, std::string_view(word));
        if (auto done = drop->run(); !done) return fail(done.error().message);
      }
    }
    const int64_t new_token = fresh_token();
    totals->reset();
    totals->bind(1, account).bind(2, delta.total).bind(3, new_token);
    if (auto done = totals->run(); !done) return fail(done.error().message);
    tokens[account] = {old_token, new_token};
  }
  return tokens;
}

// One batch of queued rows in one savepoint. The number of rows applied, or an error (then
// nothing of the batch is kept).
Result<size_t> refresh_batch(const Preparer& prepare, size_t limit) {
  ConnectionGuard& writer = prepare.writer;
  auto queued = prepare("SELECT memory_id FROM memory_term_queue LIMIT ?1");
  if (!queued) return fail(queued.error().message);
  queued->bind(1, static_cast<int64_t>(limit));
  std::vector<int64_t> ids;
  while (true) {
    auto row = queued->step();
    if (!row) return fail(row.error().message);
    if (!*row) break;
    ids.push_back(queued->column_int64(0));
  }
  queued->reset();
  if (ids.empty()) return size_t{0};

  if (auto begun = exec_batch(writer.get(), "SAVEPOINT memory_terms"); !begun)
    return fail(begun.error().message);
  auto undo = [&](std::string message) -> Result<size_t> {
    exec_guarded(writer.get(), "ROLLBACK TO memory_terms; RELEASE memory_terms;");
    return fail(std::move(message));
  };
  auto old_row = prepare("SELECT user_id, words FROM memory_term_rows WHERE memory_id = ?1");
  auto current =
      prepare("SELECT user_id, key, value FROM memory WHERE id = ?1 AND user_id IS NOT NULL AND trust > 30");
  auto keep =
      prepare("INSERT OR REPLACE INTO memory_term_rows (memory_id, user_id, words) VALUES (?1, ?2, ?3)");
  auto drop = prepare("DELETE FROM memory_term_rows WHERE memory_id = ?1");
  auto dequeue = prepare("DELETE FROM memory_term_queue WHERE memory_id = ?1");
  for (auto* statement : {&old_row, &current, &keep, &drop, &dequeue})
    if (!*statement) return undo(statement->error().message);
  std::map<int64_t, AccountDelta> deltas;
  for (int64_t id : ids) {
    old_row->reset();
    old_row->bind(1, id);
    if (auto row = old_row->step(); row && *row) {
      AccountDelta& d = deltas[old_row->column_int64(0)];
      d.total -= 1;
      const std::string words = old_row->column_text(1);
      std::vector<std::string> removed;
      for (std::string_view w : text::split_lines(words))
        if (!w.empty()) {
          d.words[std::string(w)] -= 1;
          removed.emplace_back(w);
        }
      d.removed.emplace_back(id, std::move(removed));
    }
    old_row->reset();

    current->reset();
    current->bind(1, id);
    auto row = current->step();
    if (!row) return undo(row.error().message);
    if (*row) {
      const int64_t account = current->column_int64(0);
      const auto words = memory_index_words(current->column_text(1), current->column_text(2));
      current->reset();
      AccountDelta& d = deltas[account];
      d.total += 1;
      for (const auto& w : words) d.words[w] += 1;
      d.added.emplace_back(id, words);
      keep->reset();
      keep->bind(1, id).bind(2, account).bind(3, join_words(words));
      if (auto done = keep->run(); !done) return undo(done.error().message);
    } else {
      current->reset();
      drop->reset();
      drop->bind(1, id);
      if (auto done = drop->run(); !done) return undo(done.error().message);
    }
    dequeue->reset();
    dequeue->bind(1, id);
    if (auto done = dequeue->run(); !done) return undo(done.error().message);
  }
  auto tokens = store_deltas(prepare, deltas);
  if (!tokens) return undo(tokens.error().message);
  if (auto done = exec_batch(writer.get(), "RELEASE memory_terms"); !done) return undo(done.error().message);

  // The in-process copies follow when they mirrored the state this batch started from; any other
  // copy is dropped and read again on its next use.
  Vocabulary& vocabulary = vocabulary_of(writer);
  for (const auto& [account, change] : *tokens) {
    auto it = vocabulary.find(account);
    if (it == vocabulary.end()) continue;
    if (it->second.token != change.first) {
      vocabulary.erase(it);
      continue;
    }
    const AccountDelta& d = deltas[account];
    it->second.total += d.total;
    for (const auto& [word, delta] : d.words) it->second.add(word, delta);
    if (it->second.has_entries) {
      for (const auto& [entry, words] : d.removed)
        for (const auto& w : words) it->second.remove_entry(w, entry);
      for (const auto& [entry, words] : d.added)
        for (const auto& w : words) it->second.add_entry(w, entry);
    }
    it->second.token = change.second;
  }
  return ids.size();
}

// The account's copy, read again when the persisted token moved (another connection or a
// rolled-back transaction changed the tables).
AccountWords* account_words(ConnectionGuard& writer, int64_t account_id) {
  int64_t token = 0, total = 0;
  auto read =
      Statement::prepare_cached(writer, "SELECT token, trusted FROM memory_term_totals WHERE user_id = ?1");
  if (!read) return nullptr;
  read->bind(1, account_id);
  if (auto row = read->step(); row && *row) {
    token = read->column_int64(0);
    total = read->column_int64(1);
  }
  read->reset();
  Vocabulary& vocabulary = vocabulary_of(writer);
  auto it = vocabulary.find(account_id);
  if (it != vocabulary.end() && it->second.token == token) return &it->second;
  AccountWords fresh;
  fresh.token = token;
  fresh.total = total;
  auto words =
      Statement::prepare(writer.get(), "SELECT term, entries FROM memory_term_counts WHERE user_id = ?1");
  if (!words) return nullptr;
  words->bind(1, account_id);
  while (true) {
    auto row = words->step();
    if (!row) return nullptr;
    if (!*row) break;
    fresh.add(words->column_text(0), words->column_int64(1));
  }
  auto& slot = vocabulary[account_id];
  slot = std::move(fresh);
  return &slot;
}

// Reads which entries hold each word of the account.
bool load_entries(ConnectionGuard& writer, int64_t account_id, AccountWords& words) {
  words.has_entries = true;
  words.entries.assign(words.starts.size(), {});
  auto read =
      Statement::prepare(writer.get(), "SELECT memory_id, words FROM memory_term_rows WHERE user_id = ?1");
  if (!read) return false;
  read->bind(1, account_id);
  while (true) {
    auto row = read->step();
    if (!row) return false;
    if (!*row) return true;
    const int64_t id = read->column_int64(0);
    const std::string listed = read->column_text(1);
    for (std::string_view w : text::split_lines(listed))
      if (!w.empty()) words.add_entry(std::string(w), id);
  }
}

bool only_alphanumeric(std::string_view term) {
  const auto pieces = split_alnum_words(term);
  return pieces.size() == 1 && pieces.front().size() == term.size();
}

}  // namespace

std::vector<std::string> memory_index_words(std::string_view key, std::string_view value) {
  std::vector<std::string> words;
  std::unordered_set<std::string> seen;
  for (std::string_view part : {key, value})
    for (std::string_view piece : split_alnum_words(part)) {
      if (text::char_count(piece) < 3) continue;
      std::string lowered = text::ascii_lower(piece);
      if (seen.insert(lowered).second) words.push_back(std::move(lowered));
    }
  return words;
}

void ensure_memory_term_index(ConnectionGuard& writer) {
  const Preparer at_open{writer, false};
  const bool existed = index_present(at_open);
  exec_guarded(
      writer.get(),
      "CREATE TABLE IF NOT EXISTS memory_term_queue (memory_id INTEGER PRIMARY KEY);"
      "CREATE TABLE IF NOT EXISTS memory_term_rows (memory_id INTEGER PRIMARY KEY, user_id INTEGER NOT NULL, "
      "words TEXT NOT NULL);"
      "CREATE INDEX IF NOT EXISTS idx_memory_term_rows_user ON memory_term_rows(user_id);"
      "CREATE TABLE IF NOT EXISTS memory_term_counts (user_id INTEGER NOT NULL, term TEXT NOT NULL, entries "
      "INTEGER NOT NULL, PRIMARY KEY (user_id, term)) WITHOUT ROWID;"
      "CREATE TABLE IF NOT EXISTS memory_term_totals (user_id INTEGER PRIMARY KEY, trusted INTEGER NOT NULL, "
      "token INTEGER NOT NULL);"
      // The queueing inserts avoid conflicts rather than ignore them: the conflict rule of the
      // statement that fires a trigger overrides the trigger's own.
      "CREATE TRIGGER IF NOT EXISTS trg_memory_terms_insert AFTER INSERT ON memory BEGIN INSERT INTO "
      "memory_term_queue (memory_id) SELECT NEW.id WHERE NOT EXISTS (SELECT 1 FROM memory_term_queue WHERE "
      "memory_id = NEW.id); END;"
      "CREATE TRIGGER IF NOT EXISTS trg_memory_terms_update AFTER UPDATE OF id, user_id, key, value, trust "
      "ON "
      "memory BEGIN INSERT INTO memory_term_queue (memory_id) SELECT OLD.id WHERE NOT EXISTS (SELECT 1 FROM "
      "memory_term_queue WHERE memory_id = OLD.id); INSERT INTO memory_term_queue (memory_id) SELECT NEW.id "
      "WHERE NOT EXISTS (SELECT 1 FROM memory_term_queue WHERE memory_id = NEW.id); END;"
      "CREATE TRIGGER IF NOT EXISTS trg_memory_terms_delete AFTER DELETE ON memory BEGIN INSERT INTO "
      "memory_term_queue (memory_id) SELECT OLD.id WHERE NOT EXISTS (SELECT 1 FROM memory_term_queue WHERE "
      "memory_id = OLD.id); END;");
  if (!existed && index_present(at_open))
    exec_guarded(writer.get(), "INSERT OR IGNORE INTO memory_term_queue (memory_id) SELECT id FROM memory;");
}

namespace {

bool refresh_with(const Preparer& prepare, size_t limit) {
  size_t left = limit;
  while (left > 0) {
    auto applied = refresh_batch(prepare, std::min(left, kRowsPerTransaction));
    if (!applied) {
      vocabularies().reset(prepare.writer);
      return false;
    }
    if (*applied == 0) return true;
    left -= std::min(left, *applied);
  }
  auto queued = prepare("SELECT 1 FROM memory_term_queue LIMIT 1");
  if (!queued) return false;
  auto row = queued->step();
  return row && !*row;
}

}  // namespace

bool refresh_memory_term_index(ConnectionGuard& writer, size_t limit) {
  return refresh_with({writer}, limit);
}

void verify_memory_term_index(ConnectionGuard& writer) {
  const Preparer at_open{writer, false};
  if (!index_present(at_open)) return;
  (void)refresh_with(at_open, SIZE_MAX);
  auto differs = Statement::prepare(writer.get(),
                                    "SELECT 1 FROM (SELECT user_id, COUNT(*) AS n FROM memory WHERE trust > "
                                    "30 AND user_id IS NOT NULL GROUP "
                                    "BY user_id) m LEFT JOIN memory_term_totals t ON t.user_id = m.user_id "
                                    "WHERE IFNULL(t.trusted, 0) != m.n "
                                    "UNION ALL SELECT 1 FROM memory_term_totals t WHERE t.trusted != 0 AND "
                                    "NOT EXISTS (SELECT 1 FROM memory "
                                    "WHERE user_id = t.user_id AND trust > 30) LIMIT 1");
  if (!differs) return;
  auto row = differs->step();
  if (!row || !*row) return;
  differs->reset();
  exec_guarded(writer.get(),
               "DELETE FROM memory_term_rows; DELETE FROM memory_term_counts; DELETE FROM memory_term_totals;"
               "INSERT OR IGNORE INTO memory_term_queue (memory_id) SELECT id FROM memory;");
  vocabularies().reset(writer);
  (void)refresh_with(at_open, SIZE_MAX);
}

void warm_memory_term_index(ConnectionGuard& writer) {
  if (!index_present({writer})) return;
  if (!refresh_memory_term_index(writer, SIZE_MAX)) return;
  std::vector<int64_t> accounts;
  if (auto read = Statement::prepare(writer.get(), "SELECT user_id FROM memory_term_totals")) {
    each_row(*read, [&](const Statement& row) { accounts.push_back(row.column_int64(0)); });
  }
  for (int64_t account : accounts) {
    AccountWords* words = account_words(writer, account);
    if (words && !words->has_entries && !load_entries(writer, account, *words)) {
      words->has_entries = false;
      words->entries.clear();
    }
  }
}

std::optional<int64_t> indexed_trusted_entries(ConnectionGuard& writer, int64_t account_id) {
  if (!index_present({writer})) return std::nullopt;
  if (!refresh_memory_term_index(writer, kRowsAppliedBeforeCount)) return std::nullopt;
  AccountWords* words = account_words(writer, account_id);
  if (!words) return std::nullopt;
  return words->total;
}

std::optional<bool> indexed_term_is_common(ConnectionGuard& writer, int64_t account_id, std::string_view term,
                                           int64_t total) {
  if (term.empty() || !only_alphanumeric(term)) return std::nullopt;
  if (!index_present({writer})) return std::nullopt;
  if (!refresh_memory_term_index(writer, kRowsAppliedBeforeCount)) return std::nullopt;
  AccountWords* words = account_words(writer, account_id);
  if (!words) return std::nullopt;
  // Entries holding a word that contains the term: at least the largest word count, at most
  // their sum.
  int64_t sum = 0, largest = 0;
  std::vector<size_t> matched;
  const std::string_view joined = words->joined;
  for (size_t at = joined.find(term); at != std::string_view::npos;) {
    const auto next = std::upper_bound(words->starts.begin(), words->starts.end(), at);
    const size_t slot = static_cast<size_t>(next - words->starts.begin()) - 1;
    const int64_t count = std::max<int64_t>(words->counts[slot], 0);
    sum += count;
    largest = std::max(largest, count);
    if (count > 0) matched.push_back(slot);
    if (next == words->starts.end()) break;
    at = joined.find(term, *next);
  }
  if (4 * largest > total) return true;
  if (4 * sum <= total) return false;
  // The bounds straddle the cut: count the distinct entries holding the matched words.
  if (!words->has_entries && !load_entries(writer, account_id, *words)) {
    words->has_entries = false;
    words->entries.clear();
    return std::nullopt;
  }
  int64_t highest = 0;
  for (size_t slot : matched)
    for (int64_t id : words->entries[slot]) highest = std::max(highest, id);
  std::vector<uint64_t> seen(static_cast<size_t>(highest / 64 + 1), 0);
  int64_t distinct = 0;
  for (size_t slot : matched)
    for (int64_t id : words->entries[slot]) {
      if (id < 0) continue;
      uint64_t& bits = seen[static_cast<size_t>(id / 64)];
      const uint64_t bit = uint64_t{1} << (id % 64);
      if (!(bits & bit)) {
        bits |= bit;
        ++distinct;
      }
    }
  return 4 * distinct > total;
}

}  // namespace sivo::db
