// Scoring of one memory entry against a query: the word-matching predicates, the word score with
// its recency, pin and type bonuses, the salience factor, and the filter that drops query terms
// too common among the account's entries to tell them apart.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db/connection_guard.h"
#include "db/memory/query_embedding_counts.h"

namespace sivo::db {

// A "%Y-%m-%d %H:%M:%S" UTC text as a time; nothing when it does not parse.
std::optional<std::chrono::system_clock::time_point> parse_sql_datetime(std::string_view text);
// Days from `then` to now (fractional, never negative); nothing when the text does not parse.
std::optional<double> age_in_days(std::string_view sql_datetime, std::chrono::system_clock::time_point now);

// The term stands in the text as a word (short cased terms: whole word, or with a plural "s"),
// or as a substring (longer terms, or terms with caseless letters).
bool contains_word(std::string_view text, std::string_view term);
// contains_word of the term, or of the term without a final "s" when more than 2 bytes remain.
bool text_mentions_term(std::string_view text, std::string_view term);
// A term longer than 4 bytes matches a word containing it; a shorter one the word itself or the
// word with one "s" added.
bool word_matches_term(std::string_view word, std::string_view term);
// Two different terms match words less than 5 positions apart.
bool terms_near_each_other(std::string_view text, const std::vector<std::string>& terms);

// How the common-term filter counts the entries holding a term: from the per-account word index
// (memory_term_index), or by reading every trusted entry of the account (the plain reading of
// the filter; the index gives the same answers).
enum class MemoryTermCounting { Indexed, Scan };

// Work the searches of one recall share (a turn searches once per term, over the same newest
// rows): the trusted-entry total, whether each term is common, and each candidate row's
// lower-cased key and value with its terms. Valid for one recall only: entries written meanwhile
// are not seen.
// One candidate row of a word search (agent_id only where the search reads it).
struct MemoryCandidate {
  int64_t id = 0;
  std::string key, value, type, updated_at, agent_id;
  bool pinned = false;
  double salience = 1.0;
  std::optional<std::string> last_recalled_at;
};
// One stored vector of an embedding search with its entry's id and pin.
struct MemoryVectorRow {
  int64_t id = 0;
  bool pinned = false;
  std::string updated_at;  // the stored vector's date: the rows' order, newest first
  // Shared with the connection's decoded vectors: a search copies no vector.
  std::shared_ptr<const std::vector<float>> vector;
};

struct MemoryRecallCache {
  MemoryTermCounting counting = MemoryTermCounting::Indexed;
  // The rows every search of the recall reads (same account, statement and scopes), read once;
  // `*_source` names the statement and parameters they came from.
  std::string candidates_source;
  std::shared_ptr<const std::vector<MemoryCandidate>> candidates;
  std::string vectors_source;
  std::shared_ptr<const std::vector<MemoryVectorRow>> vectors;
  std::optional<int64_t> trusted_total;
  std::unordered_map<std::string, bool> common_terms;
  struct Row {
    std::string key_lower, value_lower;
    bool terms_ready = false;  // `terms` holds the key's, then the value's terms
    std::vector<std::string> terms;
  };
  using Rows = std::unordered_map<int64_t, Row>;
  // Shared with the copy the writer connection keeps for the next recall.
  std::shared_ptr<Rows> rows;
  // Where the searches' question embeddings came from.
  QueryEmbeddingCounts embeddings;
};

// The word score of an entry: phrase, term, nearness and shared-term points; 0 or less is 0; a
// positive score of a pinned entry gains 1000.
double lexical_memory_score(std::string_view query, const std::vector<std::string>& terms,
                            std::string_view key, std::string_view value, bool pinned,
                            const std::vector<std::string>* key_value_terms = nullptr);
// The same over text already lower-cased, with the entry's own terms (key's, then value's).
double lexical_memory_score_lowered(std::string_view query_lower, const std::vector<std::string>& terms,
                                    std::string_view key_lower, std::string_view value_lower, bool pinned,
                                    const std::vector<std::string>& key_value_terms);
// The texts one of which a lower-cased key or value must hold for lexical_memory_score_lowered to
// score above 0 without shared terms: the query and each term, with their forms lacking a final
// "s". Nothing when no text can be ruled out (an empty term counts as mentioned everywhere).
std::optional<std::vector<std::string>> lexical_score_needles(std::string_view query_lower,
                                                              const std::vector<std::string>& terms);
// Recency (halving every 14 days), pin and type bonuses on a positive score.
double memory_score_bonuses(double score, bool pinned, std::string_view updated_at, std::string_view type,
                            std::chrono::system_clock::time_point now);
// Between 0.91 and 1.3: the salience's excess over 1 fading with a half-life of 45 days.
double salience_factor(double salience, const std::optional<std::string>& last_recalled_at,
                       std::chrono::system_clock::time_point now);

// With 24 or more trusted entries, drops each term that 4 x its entry count (trusted entries of
// the account whose lower-cased key or value contains it) exceeds the total; the unfiltered list
// when none would be left. Counts come from the word index unless the cache asks for a scan (or
// the index cannot answer). The writer must be held.
std::vector<std::string> drop_common_memory_terms(ConnectionGuard& writer, int64_t account_id,
                                                  const std::vector<std::string>& terms,
                                                  MemoryRecallCache* cache = nullptr);

}  // namespace sivo::db
