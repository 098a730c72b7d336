#include "db/memory/memory_scoring.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <set>

#include "core/text.h"
#include "core/text_scan.h"
#include "db/memory/memory_model.h"
#include "db/memory/memory_term_index.h"
#include "db/statement.h"

namespace sivo::db {
namespace {

bool has_caseless_letter(std::string_view term) {
  for (const text::TextChar& c : text::decode_chars(term)) {
    const auto cp = static_cast<UChar32>(c.cp);
    if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC) && !u_hasBinaryProperty(cp, UCHAR_CASED)) return true;
  }
  return false;
}

// The character ending just before `at` (nothing at the start).
std::optional<char32_t> char_before(std::string_view text, size_t at) {
  if (at == 0) return std::nullopt;
  size_t start = at - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  auto chars = text::decode_chars(text.substr(start, at - start));
  if (chars.empty()) return std::nullopt;
  return chars.front().cp;
}

std::optional<text::TextChar> char_at(std::string_view text, size_t at) {
  if (at >= text.size()) return std::nullopt;
  size_t end = at + 1;
  while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
  auto chars = text::decode_chars(text.substr(at, end - at));
  if (chars.empty()) return std::nullopt;
  text::TextChar c = chars.front();
  c.offset = at;
  return c;
}

// The filter's counts read over the memory table itself: an error counts as 0.
int64_t scanned_trusted_entries(ConnectionGuard& writer, int64_t account_id) {
  auto count =
      Statement::prepare_cached(writer, "SELECT COUNT(*) FROM memory WHERE user_id = ?1 AND trust > 30");
  if (!count) return 0;
  count->bind(1, account_id);
  auto row = count->step();
  return row && *row ? count->column_int64(0) : 0;
}

int64_t scanned_term_entries(ConnectionGuard& writer, int64_t account_id, std::string_view term) {
  auto count = Statement::prepare_cached(
      writer,
      "SELECT COUNT(*) FROM memory WHERE user_id = ?1 AND trust > 30 AND (instr(lower(value), ?2) > 0 OR "
      "instr(lower(key), ?2) > 0)");
  if (!count) return 0;
  count->bind(1, account_id).bind(2, term);
  auto row = count->step();
  return row && *row ? count->column_int64(0) : 0;
}

bool is_alnum_cp(std::optional<char32_t> cp) { return cp && is_memory_alnum(*cp); }

std::string_view without_final_s(std::string_view term) {
  if (term.size() > 3 && term.back() == 's') return term.substr(0, term.size() - 1);
  return {};
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> parse_sql_datetime(std::string_view text) {
  std::tm tm{};
  const std::string copy(text);
  const char* end = strptime(copy.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  const time_t seconds = timegm(&tm);
  return std::chrono::system_clock::from_time_t(seconds);
}

std::optional<double> age_in_days(std::string_view sql_datetime, std::chrono::system_clock::time_point now) {
  auto then = parse_sql_datetime(sql_datetime);
  if (!then) return std::nullopt;
  const double seconds = std::chrono::duration<double>(now - *then).count();
  return std::max(seconds, 0.0) / 86400.0;
}

bool contains_word(std::string_view text, std::string_view term) {
  if (term.empty()) return true;
  // Both readings need the term inside the text; most texts fail here, before the term's
  // characters are looked at.
  const size_t first = text.find(term);
  if (first == std::string_view::npos) return false;
  if (text::char_count(term) >= 5 || has_caseless_letter(term)) return true;
  for (size_t at = first; at != std::string_view::npos; at = text.find(term, at + 1)) {
    if (is_alnum_cp(char_before(text, at))) continue;
    const size_t after = at + term.size();
    auto next = char_at(text, after);
    if (!next || !is_memory_alnum(next->cp)) return true;
    if (next->cp == U's') {
      auto following = char_at(text, after + 1);
      if (!following || !is_memory_alnum(following->cp)) return true;
    }
  }
  return false;
}

bool text_mentions_term(std::string_view text, std::string_view term) {
  if (contains_word(text, term)) return true;
  const std::string_view singular = without_final_s(term);
  return !singular.empty() && contains_word(text, singular);
}

bool word_matches_term(std::string_view word, std::string_view term) {
  if (term.size() > 4) return word.find(term) != std::string_view::npos;
  if (word == term) return true;
  return word.size() == term.size() + 1 && word.starts_with(term) && word.back() == 's';
}

bool terms_near_each_other(std::string_view text, const std::vector<std::string>& terms) {
  if (terms.size() < 2) return false;
  // A word matches a term (or the term without its final "s") only when it contains it, so two
  // different terms must stand in the text before the words are worth splitting.
  size_t present = 0;
  for (const std::string& term : terms) {
    const std::string_view singular = without_final_s(term);
    if (text.find(term) != std::string_view::npos ||
        (!singular.empty() && text.find(singular) != std::string_view::npos))
      ++present;
  }
  if (present < 2) return false;
  const auto words = split_alnum_words(text);
  std::vector<std::pair<size_t, size_t>> records;
  for (size_t pos = 0; pos < words.size(); ++pos) {
    for (size_t t = 0; t < terms.size(); ++t) {
      const std::string_view singular = without_final_s(terms[t]);
      if (word_matches_term(words[pos], terms[t]) ||
          (!singular.empty() && word_matches_term(words[pos], singular)))
        records.emplace_back(pos, t);
    }
  }
  for (size_t a = 0; a < records.size(); ++a)
    for (size_t b = a + 1; b < records.size(); ++b) {
      const auto [pa, ta] = records[a];
      const auto [pb, tb] = records[b];
      if (pa != pb && ta != tb && (pa > pb ? pa - pb : pb - pa) < 5) return true;
    }
  return false;
}

double lexical_memory_score(std::string_view query, const std::vector<std::string>& terms,
                            std::string_view key, std::string_view value, bool pinned,
                            const std::vector<std::string>* key_value_terms) {
  std::vector<std::string> own;
  if (key_value_terms == nullptr) {
    own = tokenize_memory_terms(key);
    for (std::string& t : tokenize_memory_terms(value)) own.push_back(std::move(t));
    key_value_terms = &own;
  }
  return lexical_memory_score_lowered(text::to_lower(text::trim(query)), terms, text::to_lower(key),
                                      text::to_lower(value), pinned, *key_value_terms);
}

double lexical_memory_score_lowered(std::string_view q, const std::vector<std::string>& terms,
                                    std::string_view k, std::string_view v, bool pinned,
                                    const std::vector<std::string>& key_value_terms) {
  double score = 0.0;
  if (!q.empty()) {
    if (text::find_white_space(q, 0) != std::string::npos) {
      if (k.find(q) != std::string::npos) score += 24;
      if (v.find(q) != std::string::npos) score += 34;
    } else {
      if (text_mentions_term(k, q)) score += 24;
      if (text_mentions_term(v, q)) score += 34;
    }
  }
  for (const std::string& term : terms) {
    if (text_mentions_term(k, term)) score += 5;
    if (text_mentions_term(v, term)) score += 3;
  }
  if (terms_near_each_other(v, terms)) score += 12;
  std::vector<std::string> kept;
  for (const std::string& term : terms)
    if (text::char_count(term) >= 3 && std::find(kept.begin(), kept.end(), term) == kept.end())
      kept.push_back(term);
  if (!kept.empty()) {
    double shared = 0.0;
    for (const std::string& term : kept)
      if (std::find(key_value_terms.begin(), key_value_terms.end(), term) != key_value_terms.end())
        shared += 4;
    score += std::min(shared, 48.0);
  }
  if (score <= 0) return 0.0;
  return pinned ? score + 1000.0 : score;
}

std::optional<std::vector<std::string>> lexical_score_needles(std::string_view query_lower,
                                                              const std::vector<std::string>& terms) {
  std::vector<std::string> needles;
  auto add = [&](std::string_view text) {
    if (!text.empty() && std::find(needles.begin(), needles.end(), text) == needles.end())
      needles.emplace_back(text);
  };
  if (!query_lower.empty()) {
    add(query_lower);
    if (text::find_white_space(query_lower, 0) == std::string::npos) add(without_final_s(query_lower));
  }
  for (const std::string& term : terms) {
    if (term.empty()) return std::nullopt;
    add(term);
    add(without_final_s(term));
  }
  return needles;
}

double memory_score_bonuses(double score, bool pinned, std::string_view updated_at, std::string_view type,
                            std::chrono::system_clock::time_point now) {
  if (score <= 0) return 0.0;
  if (auto age = age_in_days(updated_at, now)) score += 8.0 * std::exp2(-*age / 14.0);
  if (pinned) score += 6;
  const std::string canonical = normalize_memory_type(type);
  if (canonical == "facts")
    score += 2;
  else if (canonical == "lessons" || canonical == "solutions")
    score += 3;
  return score;
}

double salience_factor(double salience, const std::optional<std::string>& last_recalled_at,
                       std::chrono::system_clock::time_point now) {
  double s = std::max(salience, 0.05);
  if (last_recalled_at) {
    if (auto age = age_in_days(*last_recalled_at, now))
      s = 1.0 + std::exp2(-*age / 45.0) * std::max(s - 1.0, 0.0);
  }
  return 1.0 + 0.1 * std::min(std::max(s - 1.0, -0.9), 3.0);
}

std::vector<std::string> drop_common_memory_terms(ConnectionGuard& writer, int64_t account_id,
                                                  const std::vector<std::string>& terms,
                                                  MemoryRecallCache* cache) {
  if (terms.size() < 2) return terms;
  const bool indexed = !cache || cache->counting == MemoryTermCounting::Indexed;
  int64_t total = 0;
  if (cache && cache->trusted_total) {
    total = *cache->trusted_total;
  } else {
    std::optional<int64_t> known;
    if (indexed) known = indexed_trusted_entries(writer, account_id);
    if (!known) known = scanned_trusted_entries(writer, account_id);
    total = *known;
    if (cache) cache->trusted_total = total;
  }
  if (total < 24) return terms;
  std::vector<std::string> kept;
  for (const std::string& term : terms) {
    std::optional<bool> common;
    if (cache) {
      if (auto known = cache->common_terms.find(term); known != cache->common_terms.end())
        common = known->second;
    }
    if (!common && indexed) common = indexed_term_is_common(writer, account_id, term, total);
    if (!common) common = 4 * scanned_term_entries(writer, account_id, term) > total;
    if (cache) cache->common_terms[term] = *common;
    if (!*common) kept.push_back(term);
  }
  return kept.empty() ? terms : kept;
}

}  // namespace sivo::db
