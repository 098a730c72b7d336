#include "db/memory/memory_search.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "core/text.h"
#include "core/text_scan.h"
#include "db/memory/connection_state.h"
#include "db/memory/memory_model.h"
#include "db/memory/memory_scoring.h"
#include "db/memory/query_embeddings.h"
#include "db/row_reading.h"
#include "db/schema.h"
#include "db/statement.h"

namespace sivo::db {
namespace {

constexpr size_t kHitsKept = 50;
constexpr double kMinCosine = 0.08;
// A hit's place when the question has an embedding: its cosine weighs 40 points, and everything
// else the word search counts (the words, recency, type, salience) moves it by under 4, the
// weight of a cosine gap of 0.1. A clearer gap in meaning is never reversed; nearer ones are
// ordered by the other terms. A pin still puts an entry first.
constexpr double kCosineWeight = 40.0;
constexpr double kMeaningBase = 20.0;
constexpr double kTieRoom = 4.0;
constexpr double kTieHalfAt = 20.0;  // the word score that takes half of the room
constexpr double kPinned = 1000.0;

std::optional<int64_t> hit_id(const nlohmann::json& hit) {
  auto it = hit.find("id");
  if (it == hit.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<int64_t>();
}

struct WordScanColumns {
  bool agent = false;     // column 6 is agent_id, salience and recall date follow
  bool effective = true;  // the hit carries "effective_score"
};

bool has_greek_sigma(std::string_view lowered) {
  return lowered.find("\xCF\x83") != std::string_view::npos ||
         lowered.find("\xCF\x82") != std::string_view::npos;
}

// Reads every candidate row: id, key, value, type, pinned, updated_at, [agent_id,] salience,
// last_recalled_at. A row with an unreadable key, value or date ends the read with an error.
Result<std::vector<MemoryCandidate>> read_candidates(Statement& read, WordScanColumns columns) {
  const int salience_column = columns.agent ? 7 : 6;
  std::vector<MemoryCandidate> rows;
  while (true) {
    auto row = read.step();
    if (!row) return fail(row.error().message);
    if (!*row) break;
    auto key = read.column_if_text(1);
    auto value = read.column_if_text(2);
    auto updated_at = read.column_if_text(5);
    if (!key || !value || !updated_at) return fail("memory row has an unreadable column");
    MemoryCandidate c;
    c.id = read.column_int64(0);
    c.key = std::move(*key);
    c.value = std::move(*value);
    c.type = read.column_text(3);
    c.pinned = read.column_int64(4) != 0;
    c.updated_at = std::move(*updated_at);
    if (columns.agent) c.agent_id = read.column_text(6);
    c.salience = read.column_type(salience_column) == SQLITE_FLOAT ||
                         read.column_type(salience_column) == SQLITE_INTEGER
                     ? read.column_double(salience_column)
                     : 1.0;
    c.last_recalled_at = read.column_if_text(salience_column + 1);
    rows.push_back(std::move(c));
  }
  return rows;
}

// Scores the candidates; hits scoring above 0 are kept in row order.
MemoryHits score_candidates(const std::vector<MemoryCandidate>& rows, std::string_view query,
                            const std::vector<std::string>& terms, WordScanColumns columns,
                            std::chrono::system_clock::time_point now, MemoryRecallCache* cache = nullptr) {
  const std::string query_lower = text::to_lower(text::trim(query));
  // A row holding none of these texts scores 0 unless its own terms could be shared with the
  // query's: it is passed over before it is scored.
  const std::optional<std::vector<std::string>> needles = lexical_score_needles(query_lower, terms);
  MemoryRecallCache::Row scratch;
  MemoryHits hits;
  for (const MemoryCandidate& c : rows) {
    // The row's lower-cased text and terms, computed once per recall.
    MemoryRecallCache::Row* prepared = &scratch;
    bool known = false;
    if (cache) {
      if (!cache->rows) cache->rows = std::make_shared<MemoryRecallCache::Rows>();
      auto [slot, inserted] = cache->rows->try_emplace(c.id);
      prepared = &slot->second;
      known = !inserted;
    }
    if (!known) {
      prepared->key_lower = text::to_lower(c.key);
      prepared->value_lower = text::to_lower(c.value);
      prepared->terms_ready = false;
    }
    // The entry's own terms matter only when a query term could equal one: a term inside the
    // lower-cased text (a Greek sigma may lower differently inside a word than at its end, so
    // such texts always split).
    auto holds = [&](const std::string& t) {
      return prepared->key_lower.find(t) != std::string::npos ||
             prepared->value_lower.find(t) != std::string::npos;
    };
    const bool sigma = has_greek_sigma(prepared->key_lower) || has_greek_sigma(prepared->value_lower);
    if (needles && !sigma && std::none_of(needles->begin(), needles->end(), holds)) continue;
    const bool needs_terms = std::any_of(terms.begin(), terms.end(), holds) || sigma;
    if (needs_terms && !prepared->terms_ready) {
      prepared->terms = tokenize_memory_terms(c.key);
      for (std::string& t : tokenize_memory_terms(c.value)) prepared->terms.push_back(std::move(t));
      prepared->terms_ready = true;
    }
    static const std::vector<std::string> kNoTerms;
    double score =
        lexical_memory_score_lowered(query_lower, terms, prepared->key_lower, prepared->value_lower, c.pinned,
                                     needs_terms ? prepared->terms : kNoTerms);
    if (score <= 0) continue;
    score = memory_score_bonuses(score, c.pinned, c.updated_at, c.type, now);
    score *= salience_factor(c.salience, c.last_recalled_at, now);
    if (!(score > 0)) continue;
    const std::string canonical = normalize_memory_type(c.type);
    nlohmann::json hit = {{"id", c.id},         {"key", c.key},      {"value", c.value},
                          {"text", c.value},    {"type", canonical}, {"area", canonical},
                          {"pinned", c.pinned}, {"score", score},    {"updated_at", c.updated_at}};
    if (columns.effective) hit["effective_score"] = score;
    if (columns.agent) hit["agent_id"] = c.agent_id;
    hits.push_back(std::move(hit));
  }
  return hits;
}

Result<MemoryHits> scan_word_hits(Statement& read, std::string_view query,
                                  const std::vector<std::string>& terms, WordScanColumns columns,
                                  std::chrono::system_clock::time_point now) {
  auto rows = read_candidates(read, columns);
  if (!rows) return fail(rows.error().message);
  return score_candidates(*rows, query, terms, columns, now);
}

// The newest rows a chat search scores; the statement's LIMIT.
constexpr size_t kCandidateRows = 2500;

// Rows the recall searches read, kept on the writer connection from one recall to the next: the
// chat search's candidate rows with their lower-cased texts, and the embedding search's vector
// rows, so a turn does not read and prepare 2,500 rows of each again when nothing among them
// changed. Temporary triggers of this connection note each memory row it writes and any change
// to the sections or the stored vectors; the next recall reads the noted rows again and patches
// them in where their place in the order stays the same, and reads every row afresh otherwise,
// or when another connection committed, the schema changed or a transaction is open.
struct WrittenRows {
  std::vector<int64_t> ids;
  bool overflow = false;  // too many writes, or a change the ids do not tell: read everything again

  void note(int64_t id) {
    if (ids.size() < 256)
      ids.push_back(id);
    else
      overflow = true;
  }
  void clear() {
    ids.clear();
    overflow = false;
  }
  // The noted ids, each once.
  const std::vector<int64_t>& distinct() {
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
  }
};

struct KeptStamp {
  int64_t data_version = -1, schema_version = -1;
  bool operator==(const KeptStamp&) const = default;
};

struct KeptCandidates {
  std::string source;
  KeptStamp stamp;
  std::shared_ptr<std::vector<MemoryCandidate>> rows;
  std::shared_ptr<MemoryRecallCache::Rows> prepared;
  WrittenRows written;

  void forget() {
    source.clear();
    rows.reset();
    prepared.reset();
    written.clear();
  }
};

struct KeptVectors {
  std::string source;
  KeptStamp stamp;
  std::shared_ptr<std::vector<MemoryVectorRow>> rows;
  size_t refused = 0;  // rows the statement gave whose stored vector was refused (not kept)
  WrittenRows written;

  // The statement's limit cut rows off: rows after the last are not kept.
  bool full() const { return rows && rows->size() + refused >= kCandidateRows; }

  void forget() {
    source.clear();
    rows.reset();
    refused = 0;
    written.clear();
  }
};

struct KeptRecallRows {
  bool functions = false;  // registered once: SQLite refuses to redefine them while statements run
  bool watching_entries = false, watching_vectors = false;
  int64_t watched_schema = -1;
  KeptCandidates candidates;
  KeptVectors vectors;
};

ConnectionState<KeptRecallRows>& kept_recall_rows() {
  static ConnectionState<KeptRecallRows> state("sivo_memory_kept_recall_rows");
  return state;
}

// Called by the triggers with the written memory row's id, or with no argument for a change of
// the sections.
void note_memory_write(sqlite3_context* context, int argc, sqlite3_value** argv) {
  auto* kept = static_cast<KeptRecallRows*>(sqlite3_user_data(context));
  if (argc == 1 && sqlite3_value_type(argv[0]) == SQLITE_INTEGER) {
    kept->candidates.written.note(sqlite3_value_int64(argv[0]));
    kept->vectors.written.note(sqlite3_value_int64(argv[0]));
  } else {
    kept->candidates.written.overflow = true;
    kept->vectors.written.overflow = true;
  }
  sqlite3_result_null(context);
}

// Called by the triggers of the stored vectors with the written vector's memory row id.
void note_vector_write(sqlite3_context* context, int argc, sqlite3_value** argv) {
  WrittenRows& written = static_cast<KeptRecallRows*>(sqlite3_user_data(context))->vectors.written;
  if (argc == 1 && sqlite3_value_type(argv[0]) == SQLITE_INTEGER)
    written.note(sqlite3_value_int64(argv[0]));
  else
    written.overflow = true;
  sqlite3_result_null(context);
}

// Puts the triggers in place (once per schema: a table dropped and made again takes its
// temporary triggers with it); false when they cannot be.
bool watch_memory_writes(ConnectionGuard& writer, KeptRecallRows& kept, int64_t schema_version,
                         bool vectors) {
  if (schema_version != kept.watched_schema) {
    kept.watching_entries = kept.watching_vectors = false;
    kept.watched_schema = schema_version;
  }
  if (!kept.functions) {
    if (sqlite3_create_function_v2(writer.get(), "sivo_note_memory_write", -1, SQLITE_UTF8, &kept,
                                   &note_memory_write, nullptr, nullptr, nullptr) != SQLITE_OK ||
        sqlite3_create_function_v2(writer.get(), "sivo_note_vector_write", -1, SQLITE_UTF8, &kept,
                                   &note_vector_write, nullptr, nullptr, nullptr) != SQLITE_OK)
      return false;
    kept.functions = true;
  }
  if (!kept.watching_entries) {
    static constexpr const char* kTriggers =
        "CREATE TEMP TRIGGER IF NOT EXISTS sivo_kept_memory_insert AFTER INSERT ON main.memory BEGIN SELECT "
        "sivo_note_memory_write(NEW.id); END;"
        "CREATE TEMP TRIGGER IF NOT EXISTS sivo_kept_memory_update AFTER UPDATE ON main.memory BEGIN SELECT "
        "sivo_note_memory_write(OLD.id), sivo_note_memory_write(NEW.id); END;"
        "CREATE TEMP TRIGGER IF NOT EXISTS sivo_kept_memory_delete AFTER DELETE ON main.memory BEGIN SELECT "
        "sivo_note_memory_write(OLD.id); END;"
        "CREATE TEMP TRIGGER IF NOT EXISTS sivo_kept_sections_insert AFTER INSERT ON main.memory_sections "
        "BEGIN SELECT sivo_note_memory_write(); END;"
        "CREATE TEMP TRIGGER IF NOT EXISTS sivo_kept_sections_update AFTER UPDATE ON main.memory_sections "
        "BEGIN SELECT sivo_note_memory_write(); END;"
        "CREATE TEMP TRIGGER IF NOT EXISTS sivo_kept_sections_delete AFTER DELETE ON main.memory_sections "
        "BEGIN SELECT sivo_note_memory_write(); END;";
    if (sqlite3_exec(writer.get(), kTriggers, nullptr, nullptr, nullptr) != SQLITE_OK) return false;
    kept.watching_entries = true;
  }
  if (vectors && !kept.watching_vectors) {
    static constexpr const char* kTriggers =
        "CREATE TEMP TRIGGER IF NOT EXISTS sivo_kept_vectors_insert AFTER INSERT ON main.memory_embeddings "
        "BEGIN SELECT sivo_note_vector_write(NEW.memory_id); END;"
        "CREATE TEMP TRIGGER IF NOT EXISTS sivo_kept_vectors_update AFTER UPDATE ON main.memory_embeddings "
        "BEGIN SELECT sivo_note_vector_write(OLD.memory_id), sivo_note_vector_write(NEW.memory_id); END;"
        "CREATE TEMP TRIGGER IF NOT EXISTS sivo_kept_vectors_delete AFTER DELETE ON main.memory_embeddings "
        "BEGIN SELECT sivo_note_vector_write(OLD.memory_id); END;";
    if (sqlite3_exec(writer.get(), kTriggers, nullptr, nullptr, nullptr) != SQLITE_OK) return false;
    kept.watching_vectors = true;
  }
  return true;
}

std::optional<int64_t> pragma_number(ConnectionGuard& writer, std::string_view pragma) {
  auto read = Statement::prepare_cached(writer, pragma);
  if (!read) return std::nullopt;
  auto row = read->step();
  std::optional<int64_t> value;
  if (row && *row) value = read->column_int64(0);
  read->reset();
  return value;
}

// What the kept rows are checked against, with the triggers in place; nothing when rows read now
// must not be kept (no triggers, or a transaction open that may yet be rolled back).
std::optional<KeptStamp> keepable_stamp(ConnectionGuard& writer, KeptRecallRows& kept, bool vectors) {
  const auto data_version = pragma_number(writer, "PRAGMA data_version");
  const auto schema_before = pragma_number(writer, "PRAGMA main.schema_version");
  if (!data_version || !schema_before || !watch_memory_writes(writer, kept, *schema_before, vectors))
    return std::nullopt;
  const auto schema_version = pragma_number(writer, "PRAGMA main.schema_version");
  if (schema_version != schema_before || sqlite3_get_autocommit(writer.get()) == 0) return std::nullopt;
  return KeptStamp{*data_version, *schema_version};
}

// The chat search's order: pinned rows first, then the newest, then the highest id.
bool ranks_before(const MemoryCandidate& a, const MemoryCandidate& b) {
  if (a.pinned != b.pinned) return a.pinned;
  if (a.updated_at != b.updated_at) return a.updated_at > b.updated_at;
  return a.id > b.id;
}

// Reads the rows the connection wrote since the copy was kept and patches them in: a changed row
// in its place, a new or moved one where the order puts it (the last kept row giving way when the
// copy is full). False when what the statement gives can no longer be told from the copy: a row
// left a full copy (the row after it is not kept), or a written row could not be read.
bool patch_kept_candidates(ConnectionGuard& writer, KeptCandidates& kept, const std::string& one_row_sql,
                           int64_t account, const MemoryScopeFilter& filter) {
  if (kept.written.overflow) return false;
  if (kept.written.ids.empty()) return true;
  auto one = Statement::prepare_cached(writer, one_row_sql);
  if (!one) return false;
  // A copy still held by a recall in progress stays as that recall read it.
  if (kept.rows.use_count() > 1) kept.rows = std::make_shared<std::vector<MemoryCandidate>>(*kept.rows);
  if (kept.prepared && kept.prepared.use_count() > 1)
    kept.prepared = std::make_shared<MemoryRecallCache::Rows>(*kept.prepared);
  std::vector<MemoryCandidate>& rows = *kept.rows;
  const auto forget_prepared = [&](int64_t id) {
    if (kept.prepared) kept.prepared->erase(id);
  };
  for (int64_t id : kept.written.distinct()) {
    one->reset();
    one->bind(1, account).bind(2, id);
    filter.bind(*one);
    auto fresh = read_candidates(*one, {});
    one->reset();
    if (!fresh) return false;
    // Full: the statement's limit cut rows off, so a row that leaves lets one in that is not kept.
    const bool full = rows.size() >= kCandidateRows;
    auto at = std::find_if(rows.begin(), rows.end(), [&](const MemoryCandidate& c) { return c.id == id; });
    bool moved = false;
    if (at != rows.end()) {
      if (fresh->empty()) {
        if (full) return false;
        forget_prepared(id);
        rows.erase(at);
        continue;
      }
      if ((*fresh)[0].key != at->key || (*fresh)[0].value != at->value) forget_prepared(id);
      if ((*fresh)[0].pinned == at->pinned && (*fresh)[0].updated_at == at->updated_at) {
        *at = std::move((*fresh)[0]);
        continue;
      }
      rows.erase(at);  // moved in the order: put back where it now belongs
      moved = true;
    } else if (fresh->empty()) {
      continue;
    }
    MemoryCandidate& row = (*fresh)[0];
    const auto place = std::upper_bound(rows.begin(), rows.end(), row, ranks_before);
    if (full && place == rows.end()) {
      // Past the last of a full copy it stays out; one that moved there from inside may have
      // given its place to a row that is not kept.
      if (moved) return false;
      continue;
    }
    rows.insert(place, std::move(row));
    if (rows.size() > kCandidateRows) {
      forget_prepared(rows.back().id);
      rows.pop_back();
    }
  }
  kept.written.clear();
  return true;
}

// The chat search's candidate rows: the kept copy when it still holds what the statement gives,
// else read afresh (and kept when a recall's cache asks for them).
Result<std::shared_ptr<const std::vector<MemoryCandidate>>> chat_candidates(
    ConnectionGuard& writer, const std::string& sql, const std::string& one_row_sql,
    const std::string& source, int64_t account, const MemoryScopeFilter& filter, MemoryRecallCache* cache) {
  auto read_all = [&]() -> Result<std::shared_ptr<std::vector<MemoryCandidate>>> {
    auto read = Statement::prepare_cached(writer, sql);
    if (!read) return fail(read.error().message);
    read->bind(1, account);
    filter.bind(*read);
    auto rows = read_candidates(*read, {});
    read->reset();
    if (!rows) return fail(rows.error().message);
    return std::make_shared<std::vector<MemoryCandidate>>(std::move(*rows));
  };
  if (!cache) {
    auto rows = read_all();
    if (!rows) return fail(rows.error().message);
    return std::shared_ptr<const std::vector<MemoryCandidate>>(std::move(*rows));
  }
  KeptRecallRows& all = kept_recall_rows().of(writer);
  KeptCandidates& kept = all.candidates;
  const std::optional<KeptStamp> stamp = keepable_stamp(writer, all, false);
  if (stamp && kept.rows && kept.source == source && kept.stamp == *stamp &&
      patch_kept_candidates(writer, kept, one_row_sql, account, filter)) {
    if (!kept.prepared) kept.prepared = std::make_shared<MemoryRecallCache::Rows>();
    cache->rows = kept.prepared;
    return std::shared_ptr<const std::vector<MemoryCandidate>>(kept.rows);
  }
  kept.forget();
  auto rows = read_all();
  if (!rows) return fail(rows.error().message);
  if (!stamp) return std::shared_ptr<const std::vector<MemoryCandidate>>(std::move(*rows));
  kept.rows = std::move(*rows);
  kept.source = source;
  kept.stamp = *stamp;
  kept.prepared = std::make_shared<MemoryRecallCache::Rows>();
  cache->rows = kept.prepared;
  return std::shared_ptr<const std::vector<MemoryCandidate>>(kept.rows);
}

// Vectors decoded from memory_embeddings, kept per writer connection across searches, with what
// identifies the stored row they came from.
struct DecodedVector {
  std::string model_id, text_hash, updated_at;
  std::shared_ptr<const std::vector<float>> vector;  // null: the stored bytes were refused
};
using DecodedVectors = std::unordered_map<int64_t, DecodedVector>;
constexpr size_t kDecodedVectorsKept = 10000;

ConnectionState<DecodedVectors>& decoded_vectors() {
  static ConnectionState<DecodedVectors> state("sivo_memory_decoded_vectors");
  return state;
}

std::optional<MemoryEmbedding> query_embedding(const MemoryAccess& m, std::string_view query,
                                               MemoryRecallCache* cache = nullptr) {
  return question_embedding(m, query, cache ? &cache->embeddings : nullptr);
}

void keep_first(MemoryHits& hits, size_t n) {
  if (hits.size() > n) hits.resize(n);
}

// The vector of the memory row `id` as stored under `model_id` for the text `text_hash` at
// `updated_at`: decoded once per stored text and shared, then taken from the connection's decoded
// copies while the row holds the same. Null when the row has none or its bytes are refused.
std::shared_ptr<const std::vector<float>> decoded_vector(DecodedVectors& decoded, Statement& blob, int64_t id,
                                                         const std::string& model_id, std::string_view text_hash,
                                                         std::string_view updated_at) {
  auto known = decoded.find(id);
  if (known == decoded.end() || known->second.model_id != model_id || known->second.text_hash != text_hash ||
      known->second.updated_at != updated_at) {
    blob.reset();
    blob.bind(1, id);
    auto found = blob.step();
    if (!found || !*found) {
      blob.reset();
      return nullptr;
    }
    DecodedVector stamp{model_id, std::string(text_hash), std::string(updated_at), nullptr};
    if (auto vector = embedding_from_blob(blob.column_blob(0)))
      stamp.vector = std::make_shared<const std::vector<float>>(std::move(*vector));
    blob.reset();
    known = decoded.insert_or_assign(id, std::move(stamp)).first;
  }
  return known->second.vector;
}

constexpr std::string_view kVectorBlobSql = "SELECT embedding FROM memory_embeddings WHERE memory_id = ?1";

// Reads the vector rows of an embedding search: id, pin, the vector's date and the vector;
// `refused` counts the rows given whose stored vector was refused.
std::shared_ptr<std::vector<MemoryVectorRow>> read_vector_rows(ConnectionGuard& writer,
                                                               const std::string& sql,
                                                               const std::string& model_id,
                                                               const std::function<void(Statement&)>& bind,
                                                               size_t& refused) {
  auto read = Statement::prepare(writer.get(), sql);
  if (!read) return nullptr;
  bind(*read);
  DecodedVectors& decoded = decoded_vectors().of(writer);
  if (decoded.size() > kDecodedVectorsKept) decoded.clear();
  auto blob = Statement::prepare_cached(writer, kVectorBlobSql);
  auto rows = std::make_shared<std::vector<MemoryVectorRow>>();
  refused = 0;
  while (blob) {
    auto row = read->step();
    if (!row || !*row) break;
    const int64_t id = read->column_int64(0);
    const std::string_view text_hash = read->column_view(2), updated_at = read->column_view(3);
    auto vector = decoded_vector(decoded, *blob, id, model_id, text_hash, updated_at);
    if (!vector) {
      ++refused;
      continue;
    }
    rows->push_back({id, read->column_int64(1) != 0, std::string(updated_at), std::move(vector)});
  }
  return rows;
}

// The embedding search's order: the stored vector's date, then the row id, newest first.
bool vector_ranks_before(const MemoryVectorRow& a, const MemoryVectorRow& b) {
  if (a.updated_at != b.updated_at) return a.updated_at > b.updated_at;
  return a.id > b.id;
}

// Patches the rows whose entry or stored vector the connection wrote into the kept vector rows,
// each where the order puts it (the last kept row giving way when the copy is full); false when
// a row left a full copy or a written row could not be read.
bool patch_kept_vectors(ConnectionGuard& writer, KeptVectors& kept, const std::string& one_row_sql,
                        const std::string& model_id, const std::function<void(Statement&)>& bind) {
  if (kept.written.overflow) return false;
  if (kept.written.ids.empty()) return true;
  auto one = Statement::prepare_cached(writer, one_row_sql);
  auto blob = Statement::prepare_cached(writer, kVectorBlobSql);
  if (!one || !blob) return false;
  if (kept.rows.use_count() > 1) kept.rows = std::make_shared<std::vector<MemoryVectorRow>>(*kept.rows);
  std::vector<MemoryVectorRow>& rows = *kept.rows;
  DecodedVectors& decoded = decoded_vectors().of(writer);
  if (decoded.size() > kDecodedVectorsKept) decoded.clear();
  for (int64_t id : kept.written.distinct()) {
    one->reset();
    bind(*one);
    one->bind(4, id);
    auto found = one->step();
    if (!found) return false;
    std::optional<MemoryVectorRow> fresh;
    if (*found) {
      MemoryVectorRow row{id, one->column_int64(1) != 0, std::string(one->column_view(3)), nullptr};
      const std::string text_hash(one->column_view(2));
      one->reset();
      row.vector = decoded_vector(decoded, *blob, id, model_id, text_hash, row.updated_at);
      // A refused vector is passed over by the statement's reader but counts towards its limit.
      if (!row.vector) return false;
      fresh = std::move(row);
    }
    one->reset();
    auto at = std::find_if(rows.begin(), rows.end(), [&](const MemoryVectorRow& r) { return r.id == id; });
    const bool full = kept.full();
    bool moved = false;
    if (at != rows.end()) {
      if (!fresh) {
        if (full) return false;
        rows.erase(at);
        continue;
      }
      if (fresh->updated_at == at->updated_at) {
        *at = std::move(*fresh);
        continue;
      }
      rows.erase(at);
      moved = true;
    } else if (!fresh) {
      continue;
    }
    // A refused row among the kept ones: where the limit now cuts cannot be told from the copy.
    if (kept.refused > 0 && !moved) return false;
    const auto place = std::upper_bound(rows.begin(), rows.end(), *fresh, vector_ranks_before);
    if (full && place == rows.end()) {
      if (moved) return false;
      continue;
    }
    rows.insert(place, std::move(*fresh));
    if (rows.size() > kCandidateRows) rows.pop_back();
  }
  kept.written.clear();
  return true;
}

// The vector rows of an embedding search, from the kept copy when it still holds what the
// statement gives.
std::shared_ptr<const std::vector<MemoryVectorRow>> vector_rows(
    ConnectionGuard& writer, const std::string& sql, const std::string& one_row_sql,
    const std::string& source, const std::string& model_id, const std::function<void(Statement&)>& bind,
    bool keep) {
  size_t refused = 0;
  if (!keep) return read_vector_rows(writer, sql, model_id, bind, refused);
  KeptRecallRows& all = kept_recall_rows().of(writer);
  KeptVectors& kept = all.vectors;
  const std::optional<KeptStamp> stamp = keepable_stamp(writer, all, true);
  if (stamp && kept.rows && kept.source == source && kept.stamp == *stamp &&
      patch_kept_vectors(writer, kept, one_row_sql, model_id, bind))
    return kept.rows;
  kept.forget();
  auto rows = read_vector_rows(writer, sql, model_id, bind, refused);
  if (!rows || !stamp) return rows;
  kept.rows = rows;
  kept.source = source;
  kept.stamp = *stamp;
  kept.refused = refused;
  return rows;
}

}  // namespace

double blended_memory_score(double cosine, double word_score, bool pinned) {
  const double other = std::max(word_score, 0.0);
  return kCosineWeight * cosine + kMeaningBase + kTieRoom * other / (other + kTieHalfAt) + (pinned ? kPinned : 0.0);
}

double hit_score(const nlohmann::json& hit) {
  auto it = hit.find("score");
  return it != hit.end() && it->is_number() ? it->get<double>() : 0.0;
}

void score_order(MemoryHits& hits) {
  std::stable_sort(hits.begin(), hits.end(), [](const nlohmann::json& a, const nlohmann::json& b) {
    return hit_score(a) > hit_score(b);
  });
}

void agent_then_score_order(MemoryHits& hits, std::string_view agent) {
  auto own = [&](const nlohmann::json& h) {
    auto it = h.find("agent_id");
    return it != h.end() && it->is_string() && it->get_ref<const std::string&>() == agent;
  };
  std::stable_sort(hits.begin(), hits.end(), [&](const nlohmann::json& a, const nlohmann::json& b) {
    const bool oa = own(a), ob = own(b);
    if (oa != ob) return oa;
    return hit_score(a) > hit_score(b);
  });
}

MemoryHits search_memories_by_embedding(ConnectionGuard& writer, int64_t account_id,
                                        const std::optional<std::string>& agent,
                                        const std::optional<MemoryEmbedding>& query,
                                        const MemoryScopeFilter& filter, MemoryRecallCache* cache,
                                        MemoryCosines* cosines) {
  MemoryHits hits;
  if (!query || query->vector.size() != kEmbeddingDim) return hits;
  const std::string trimmed_agent = agent ? std::string(text::trim(*agent)) : std::string();
  std::string from_where =
      "FROM memory_embeddings e\n"
      "JOIN memory m ON m.id = e.memory_id\n";
  if (!filter.empty()) from_where += " LEFT JOIN memory_sections s ON s.id = m.section_id\n";
  // Demoted entries (trust 30 or less) stay out of meaning-based hits as they do of word hits.
  from_where += "WHERE e.user_id = ?1 AND m.user_id = ?1 AND e.model_id = ?2 AND m.trust > 30";
  if (!trimmed_agent.empty()) from_where += " AND (m.agent_id = ?3 OR m.agent_id = 'global')";
  from_where += filter.sql;
  const std::string columns = "SELECT m.id, m.pinned, e.text_hash, e.updated_at\n";
  // Entries stored in the same second come newest row first.
  const std::string sql = columns + from_where + "\nORDER BY e.updated_at DESC, e.memory_id DESC LIMIT " +
                          std::to_string(kCandidateRows);
  const std::string source = sql + '\n' + std::to_string(account_id) + '\n' + query->model_id + '\n' +
                             trimmed_agent + '\n' + filter.scopes_json + '\n' + filter.agents_json;
  auto bind = [&](Statement& read) {
    read.bind(1, account_id).bind(2, std::string_view(query->model_id));
    if (!trimmed_agent.empty()) read.bind(3, std::string_view(trimmed_agent));
    filter.bind(read);
  };
  std::shared_ptr<const std::vector<MemoryVectorRow>> rows;
  if (cache && cache->vectors && cache->vectors_source == source) {
    rows = cache->vectors;
  } else {
    ensure_memory_embeddings_table(writer);
    rows = vector_rows(writer, sql, columns + from_where + " AND m.id = ?4", source, query->model_id, bind,
                       cache != nullptr);
    if (!rows) return hits;
    if (cache) {
      cache->vectors_source = source;
      cache->vectors = rows;
    }
  }
  // Scores first; hits are built only for the best 50 (a stable order keeps ties in row order).
  struct Scored {
    size_t row;
    double cosine, score;
  };
  std::vector<Scored> scored;
  const EmbeddingQueryTerms query_terms = embedding_query_terms(query->vector);
  for (size_t i = 0; i < rows->size(); ++i) {
    const MemoryVectorRow& r = (*rows)[i];
    const double cosine = embedding_cosine(*r.vector, query_terms);
    if (cosines) cosines->insert_or_assign(r.id, cosine);
    if (cosine < kMinCosine) continue;
    scored.push_back({i, cosine, blended_memory_score(cosine, 0.0, r.pinned)});
  }
  std::stable_sort(scored.begin(), scored.end(),
                   [](const Scored& a, const Scored& b) { return a.score > b.score; });
  if (scored.size() > kHitsKept) scored.resize(kHitsKept);
  // The entry's text is read for the hits alone, not for every vector scored.
  auto entry = Statement::prepare_cached(
      writer, "SELECT key, value, type, agent_id, updated_at FROM memory WHERE id = ?1");
  if (!entry) return hits;
  for (const auto& [row, cosine, score] : scored) {
    const MemoryVectorRow& r = (*rows)[row];
    entry->reset();
    entry->bind(1, r.id);
    auto found = entry->step();
    if (!found || !*found) continue;
    const std::string type =
        entry->column_is_null(2) ? std::string("facts") : normalize_memory_type(entry->column_text(2));
    const std::string value = entry->column_text(1);
    hits.push_back({{"id", r.id},
                    {"key", entry->column_text(0)},
                    {"value", value},
                    {"text", value},
                    {"type", type},
                    {"area", type},
                    {"agent_id", entry->column_is_null(3) ? std::string("global") : entry->column_text(3)},
                    {"pinned", r.pinned},
                    {"score", score},
                    {"effective_score", score},
                    {"embedding_cosine", cosine},
                    {"embedding_model", query->model_id},
                    {"updated_at", entry->column_text(4)},
                    {"via", "embedding"}});
  }
  score_order(hits);
  keep_first(hits, kHitsKept);
  return hits;
}

namespace {

// A word hit's score re-made around its cosine (its word score, the pin's thousand taken out,
// breaking near ties).
void blend_word_hit(nlohmann::json& hit, double cosine) {
  const bool pinned = hit.value("pinned", false);
  const double word = hit_score(hit) - (pinned ? kPinned : 0.0);
  const double score = blended_memory_score(cosine, word, pinned);
  hit["embedding_cosine"] = cosine;
  hit["score"] = score;
  hit["effective_score"] = score;
}

}  // namespace

void merge_embedding_hits(MemoryHits& hits, MemoryHits embedding_hits, const MemoryCosines* cosines) {
  std::unordered_set<int64_t> merged;
  for (nlohmann::json& e : embedding_hits) {
    auto id = hit_id(e);
    auto found = id ? std::find_if(hits.begin(), hits.end(),
                                   [&](const nlohmann::json& h) { return h.is_object() && hit_id(h) == id; })
                    : hits.end();
    if (found == hits.end()) {
      hits.push_back(std::move(e));
      continue;
    }
    merged.insert(*id);
    blend_word_hit(*found, e.value("embedding_cosine", 0.0));
    (*found)["via_embedding"] = true;
    if (e.contains("embedding_model")) (*found)["embedding_model"] = e["embedding_model"];
  }
  // A word hit whose entry has a vector too far from the question's for the embedding hits is
  // placed by that cosine as well; one without a vector keeps its word score.
  if (cosines) {
    for (nlohmann::json& h : hits) {
      const auto id = hit_id(h);
      if (!id || merged.contains(*id) || h.contains("embedding_cosine")) continue;
      if (auto known = cosines->find(*id); known != cosines->end()) blend_word_hit(h, known->second);
    }
  }
  if (hits.size() >= 2) score_order(hits);
}

void expand_with_memory_graph(ConnectionGuard& writer, MemoryHits& hits, const MemoryScopeFilter& filter) {
  std::set<int64_t> present;
  for (const auto& h : hits)
    if (auto id = hit_id(h)) present.insert(*id);
  std::vector<std::pair<int64_t, double>> seeds;
  for (const auto& h : hits) {
    if (seeds.size() == 8) break;
    auto id = hit_id(h);
    auto score = h.find("score");
    if (id && score != h.end() && score->is_number()) seeds.emplace_back(*id, score->get<double>());
  }
  auto edges =
      Statement::prepare(writer.get(),
                         "SELECT CASE WHEN source_id = ?1 THEN target_id ELSE source_id END, weight\n"
                         "FROM memory_edges WHERE (source_id = ?1 OR target_id = ?1)\n"
                         "ORDER BY weight DESC LIMIT 4");
  if (!edges) return;
  std::string neighbour_sql = "SELECT m.key, m.value, m.type, m.pinned, m.updated_at\nFROM memory m";
  if (!filter.empty()) neighbour_sql += " LEFT JOIN memory_sections s ON s.id = m.section_id";
  neighbour_sql += " WHERE m.id = ?1 AND m.trust > 30" + filter.sql;
  // Prepared once: an expansion reads up to 32 neighbours.
  auto read = Statement::prepare(writer.get(), neighbour_sql);
  std::set<int64_t> added;
  for (const auto& [seed, seed_score] : seeds) {
    edges->reset();
    edges->bind(1, seed);
    std::vector<std::pair<int64_t, double>> neighbours;
    each_row(*edges, [&](const Statement& row) {
      neighbours.emplace_back(row.column_int64(0), row.column_double(1));
    });
    for (const auto& [n, w] : neighbours) {
      if (present.contains(n) || added.contains(n)) continue;
      if (!read) continue;
      read->reset();
      read->bind(1, n);
      filter.bind(*read);
      auto row = read->step();
      if (!row || !*row) continue;
      added.insert(n);
      const std::string type = normalize_memory_type(read->column_text(2));
      const double score = seed_score * 0.4 * (std::clamp(w, 0.0, 1.0) + 0.5);
      hits.push_back({{"id", n},
                      {"key", read->column_text(0)},
                      {"value", read->column_text(1)},
                      {"text", read->column_text(1)},
                      {"type", type},
                      {"area", type},
                      {"pinned", read->column_int64(3) != 0},
                      {"score", score},
                      {"effective_score", score},
                      {"updated_at", read->column_text(4)},
                      {"via", "graph"}});
    }
  }
  if (hits.size() >= 2) score_order(hits);
}

std::vector<std::string> selective_query_terms(const MemoryAccess& m, std::string_view text) {
  std::vector<std::string> terms = tokenize_memory_terms(text);
  auto writer = m.db.try_lock_database_connection();
  if (!writer || writer->slot().poisoned.load()) return terms;
  return drop_common_memory_terms(*writer, m.current_account(), terms);
}

Result<MemoryHits> recall_operator_memories(const MemoryAccess& m, std::string_view agent,
                                            std::string_view query) {
  const int64_t account = m.current_account();
  const auto embedding = query_embedding(m, query);
  auto writer = m.db.lock_database_connection();
  const auto terms = drop_common_memory_terms(writer, account, tokenize_memory_terms(query));
  auto read = Statement::prepare(writer.get(),
                                 "SELECT id, key, value, type, pinned, updated_at, agent_id, salience, "
                                 "last_recalled_at FROM memory WHERE "
                                 "user_id = ?1 AND (agent_id = ?2 OR agent_id = 'global') ORDER BY CASE WHEN "
                                 "agent_id = ?2 THEN 0 ELSE 1 END, "
                                 "pinned DESC, updated_at DESC LIMIT 2500");
  if (!read) return fail(read.error().message);
  read->bind(1, account).bind(2, agent);
  auto hits = scan_word_hits(*read, query, terms, {.agent = true, .effective = false}, m.clock->system_now());
  if (!hits) return hits;
  if (hits->size() >= 2) agent_then_score_order(*hits, agent);
  const std::optional<std::string> agent_filter =
      text::trim(agent).empty() ? std::nullopt : std::optional<std::string>(agent);
  MemoryCosines cosines;
  MemoryHits by_meaning = search_memories_by_embedding(writer, account, agent_filter, embedding, {}, nullptr, &cosines);
  merge_embedding_hits(*hits, std::move(by_meaning), &cosines);
  keep_first(*hits, kHitsKept);
  return hits;
}

Result<MemoryHits> search_memories_ranked(const MemoryAccess& m, std::string_view query) {
  const int64_t account = m.current_account();
  const auto embedding = query_embedding(m, query);
  auto writer = m.db.lock_database_connection();
  const auto terms = drop_common_memory_terms(writer, account, tokenize_memory_terms(query));
  auto read =
      Statement::prepare(writer.get(),
                         "SELECT id, key, value, type, pinned, updated_at, salience, last_recalled_at FROM "
                         "memory WHERE user_id = ?1 AND trust > 30 ORDER BY pinned DESC, updated_at DESC "
                         "LIMIT 2500");
  if (!read) return fail(read.error().message);
  read->bind(1, account);
  auto hits = scan_word_hits(*read, query, terms, {}, m.clock->system_now());
  if (!hits) return hits;
  if (hits->size() >= 2) score_order(*hits);
  MemoryCosines cosines;
  MemoryHits by_meaning = search_memories_by_embedding(writer, account, std::nullopt, embedding, {}, nullptr, &cosines);
  merge_embedding_hits(*hits, std::move(by_meaning), &cosines);
  expand_with_memory_graph(writer, *hits);
  keep_first(*hits, kHitsKept);
  return hits;
}

std::vector<std::string> memory_scopes_with_general(std::string_view scope) {
  std::vector<std::string> scopes{"general"};
  const std::string lowered = text::ascii_lower(text::trim(scope));
  if (!lowered.empty() && lowered != "general") scopes.push_back(lowered);
  return scopes;
}

Result<MemoryHits> recall_memories_for_chat(const MemoryAccess& m, int64_t account_id, std::string_view query,
                                            const std::vector<std::string>& scopes,
                                            MemoryRecallCache* cache) {
  const int64_t account = m.resolve(account_id);
  const auto embedding = query_embedding(m, query, cache);
  auto writer = m.db.try_lock_database_connection();
  if (!writer || writer->slot().poisoned.load()) return fail(std::string(kChatRecallBusy));
  const auto terms = drop_common_memory_terms(*writer, account, tokenize_memory_terms(query), cache);
  MemoryScopeFilter filter = memory_scope_sql_filter(scopes);
  const std::string columns =
      "SELECT m.id, m.key, m.value, m.type, m.pinned, m.updated_at, m.salience, m.last_recalled_at ";
  const std::string order =
      " ORDER BY m.pinned DESC, m.updated_at DESC, m.id DESC LIMIT " + std::to_string(kCandidateRows);
  std::string from_where;
  if (!filter.empty()) {
    from_where =
        "FROM memory m LEFT JOIN memory_sections s ON s.id = m.section_id WHERE m.user_id = ?1 AND "
        "m.trust > 30" +
        filter.sql;
    if (!Statement::prepare(writer->get(), columns + from_where + order)) filter = {};
  }
  if (filter.empty()) from_where = "FROM memory m WHERE m.user_id = ?1 AND m.trust > 30";
  const std::string sql = columns + from_where + order;
  const std::string source =
      sql + '\n' + std::to_string(account) + '\n' + filter.scopes_json + '\n' + filter.agents_json;
  std::shared_ptr<const std::vector<MemoryCandidate>> rows;
  if (cache && cache->candidates && cache->candidates_source == source) {
    rows = cache->candidates;
  } else {
    auto read = chat_candidates(*writer, sql, columns + from_where + " AND m.id = ?2", source, account,
                                filter, cache);
    if (!read) return fail(read.error().message);
    rows = std::move(*read);
    if (cache) {
      cache->candidates_source = source;
      cache->candidates = rows;
    }
  }
  MemoryHits hits = score_candidates(*rows, query, terms, {}, m.clock->system_now(), cache);
  if (hits.size() >= 2) score_order(hits);
  MemoryCosines cosines;
  MemoryHits by_meaning = search_memories_by_embedding(*writer, account, std::nullopt, embedding, filter, cache, &cosines);
  merge_embedding_hits(hits, std::move(by_meaning), &cosines);
  expand_with_memory_graph(*writer, hits, filter);
  keep_first(hits, kHitsKept);
  return hits;
}

std::vector<std::string> memory_hit_tool_lines(const MemoryHits& hits, size_t n) {
  std::vector<std::string> lines;
  for (size_t i = 0; i < hits.size() && i < n; ++i) {
    const auto& h = hits[i];
    auto value_it = h.find("value");
    if (value_it == h.end() || !value_it->is_string()) continue;
    const std::string value(text::trim(value_it->get_ref<const std::string&>()));
    if (value.empty()) continue;
    const std::string shown = text::utf8_prefix_chars(value, 220);
    auto key_it = h.find("key");
    const std::string key = key_it != h.end() && key_it->is_string()
                                ? std::string(text::trim(key_it->get_ref<const std::string&>()))
                                : std::string();
    lines.push_back(key.empty() ? shown : key + ": " + shown);
  }
  return lines;
}

std::string compact_snippet(std::string_view text) {
  std::string collapsed = text::collapse_white_space(text);
  if (text::char_count(collapsed) <= 200) return collapsed;
  return text::utf8_prefix_chars(collapsed, 200) + "...";
}

size_t demote_contradicted_memories(const MemoryAccess& m, std::string_view correction,
                                    const std::optional<std::vector<int64_t>>& only_ids) {
  std::vector<std::string> words;
  for (std::string_view piece : split_alnum_words(correction)) {
    if (text::char_count(piece) < 4) continue;
    if (piece.find_first_of("0123456789") == std::string_view::npos) continue;
    words.push_back(text::ascii_lower(piece));
  }
  if (words.empty()) return 0;
  if (only_ids && only_ids->empty()) return 0;
  nlohmann::json ids = only_ids ? nlohmann::json(*only_ids) : nlohmann::json(nullptr);
  const std::string ids_json = ids.dump();
  auto writer = m.db.lock_database_connection();
  size_t changed = 0;
  for (const std::string& word : words) {
    auto update = Statement::prepare(
        writer.get(),
        "UPDATE memory SET pinned = 0, trust = MIN(trust, 25) WHERE user_id = ?1 AND type != 'correction' "
        "AND value "
        "NOT LIKE 'USER CORRECTION%' AND LOWER(value) LIKE ?2 AND (?3 = 'null' OR id IN (SELECT value FROM "
        "json_each(?3)))");
    if (!update) continue;
    update->bind(1, m.current_account()).bind(2, "%" + word + "%").bind(3, std::string_view(ids_json));
    if (update->run()) changed += static_cast<size_t>(update->changes());
  }
  return changed;
}

}  // namespace sivo::db
