#include "db/memory/memory_turn_recall.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <set>
#include <thread>
#include <utility>

#include "core/log.h"
#include "core/text.h"
#include "core/text_scan.h"
#include "db/memory/memory_model.h"
#include "db/memory/memory_scoring.h"
#include "db/memory/memory_search.h"
#include "db/row_reading.h"
#include "db/statement.h"
#include "db/sync_applying.h"
#include "db/write_transaction.h"

namespace sivo::db {
namespace {

constexpr size_t kExtractedTermsKept = 8;
constexpr auto kWholeMemoryBudget = std::chrono::milliseconds(1500);
// The cosine at which a question's embedding reaches an entry by meaning: a sentence model puts a
// question about a fact in other words near 0.45 and an unrelated one below 0.25.
constexpr double kMeaningReachesAt = 0.35;
// The least cosine an entry found by meaning alone needs to be shown in a turn's recall: the
// embedding search keeps hits down to 0.08, which for a sentence model is noise beside the fact
// the question is about.
constexpr double kMeaningLineAt = 0.2;
// Said when a turn's recall met the database writer held and went without memory.
constexpr std::string_view kRecallBusyLine = "[Recall] skipped: the memory database was busy";
// How long a turn's recall waits for the writer another task holds, and how often it looks: the
// writes that end the turn before it (its answer stored, its slot saved) hold it for milliseconds
// as the next message arrives, and a recall that gave up then answered a question about the
// person without their memory.
constexpr auto kWriterWait = std::chrono::milliseconds(1500);
constexpr auto kWriterLook = std::chrono::milliseconds(5);

// Whether the writer is free, waited for until `until` on the access's clock.
bool writer_free_by(const MemoryAccess& m, std::chrono::steady_clock::time_point until) {
  for (;;) {
    if (m.db.try_lock_database_connection()) return true;
    if (m.clock->steady_now() >= until) return false;
    std::this_thread::sleep_for(kWriterLook);
  }
}

enum class RecallReach { Named, Around, Everything };

std::string_view reach_name(RecallReach r) {
  switch (r) {
    case RecallReach::Named:
      return "Named";
    case RecallReach::Around:
      return "Around";
    case RecallReach::Everything:
      return "Everything";
  }
  return "Everything";
}

bool is_alnum(char32_t cp) { return cp != 0xFFFD && is_memory_alnum(cp); }
bool is_upper(char32_t cp) { return u_isUUppercase(static_cast<UChar32>(cp)); }
bool is_lower(char32_t cp) { return u_isULowercase(static_cast<UChar32>(cp)); }

// The quotation marks a quoted phrase opens with, each with the mark that closes it.
constexpr std::pair<char32_t, char32_t> kQuoteMarks[] = {
    {U'"', U'"'},           {U'\'', U'\''},         {U'`', U'`'},           {U'\u00AB', U'\u00BB'},
    {U'\u2018', U'\u2019'}, {U'\u201C', U'\u201D'}, {U'\u201E', U'\u201C'},
};

std::optional<char32_t> closer_of(char32_t open) {
  for (const auto& [opener, closer] : kQuoteMarks)
    if (opener == open) return closer;
  return std::nullopt;
}

// The extractors stop once `out` holds the terms that are kept: a long message (a pasted document)
// would otherwise give tens of thousands of terms, each checked against all before it.
void extract_quoted_phrases(std::string_view message, std::vector<std::string>& out) {
  const auto chars = text::decode_chars(message);
  size_t i = 0;
  while (i < chars.size() && out.size() < kExtractedTermsKept) {
    auto closer = closer_of(chars[i].cp);
    if (!closer || (i > 0 && is_alnum(chars[i - 1].cp))) {
      ++i;
      continue;
    }
    bool closed = false;
    for (size_t j = i + 1; j < chars.size() && j <= i + 81; ++j) {
      if (chars[j].cp == U'\n') break;
      if (chars[j].cp != *closer) continue;
      if (j + 1 < chars.size() && is_alnum(chars[j + 1].cp)) continue;
      const size_t from = chars[i].offset + chars[i].size;
      push_recall_term(out, message.substr(from, chars[j].offset - from));
      i = j + 1;
      closed = true;
      break;
    }
    if (!closed) ++i;
  }
}

std::string_view trim_non_alnum(std::string_view piece) {
  const auto chars = text::decode_chars(piece);
  size_t first = 0, last = chars.size();
  while (first < last && !is_alnum(chars[first].cp)) ++first;
  while (last > first && !is_alnum(chars[last - 1].cp)) --last;
  if (first == last) return {};
  return piece.substr(chars[first].offset,
                      chars[last - 1].offset + chars[last - 1].size - chars[first].offset);
}

void extract_notable_words(std::string_view message, std::vector<std::string>& out) {
  bool after_sentence_end = true;
  for (std::string_view piece : text::split_whitespace(message)) {
    if (out.size() >= kExtractedTermsKept) return;
    const auto piece_chars = text::decode_chars(piece);
    const char32_t last = piece_chars.empty() ? 0 : piece_chars.back().cp;
    const bool ends_sentence = last == U'.' || last == U'!' || last == U'?' || last == U':' || last == U';';
    const bool follows_end = after_sentence_end;
    after_sentence_end = ends_sentence;
    const std::string_view word = trim_non_alnum(piece);
    const auto chars = text::decode_chars(word);
    if (chars.size() < 2) continue;
    const bool digit = word.find_first_of("0123456789") != std::string_view::npos;
    const bool path_like = chars.size() >= 5 && word.find_first_of("/\\_.:") != std::string_view::npos;
    size_t letters = 0, upper = 0;
    bool has_lower = false, inner_upper = false;
    for (size_t k = 0; k < chars.size(); ++k) {
      const auto cp = static_cast<UChar32>(chars[k].cp);
      if (u_isalpha(cp)) {
        ++letters;
        if (is_upper(chars[k].cp)) upper++;
      }
      if (is_lower(chars[k].cp)) has_lower = true;
      if (k > 0 && is_upper(chars[k].cp)) inner_upper = true;
    }
    const bool acronym = letters >= 3 && upper == letters;
    const bool inner_capital = inner_upper && has_lower;
    const bool capitalised = is_upper(chars.front().cp);
    if (digit || path_like || acronym || inner_capital || (capitalised && !follows_end))
      push_recall_term(out, word);
  }
}

// Significant words of a term with white space; the term itself otherwise.
std::string focus_recall_term(const MemoryAccess& m, std::string_view term, MemoryRecallCache& cache) {
  if (text::find_white_space(term, 0) == std::string_view::npos) return std::string(term);
  std::vector<std::string> words = tokenize_memory_terms(term);
  if (auto writer = m.db.try_lock_database_connection(); writer && !writer->slot().poisoned.load())
    words = drop_common_memory_terms(*writer, m.current_account(), words, &cache);
  std::string joined;
  for (const std::string& w : words) {
    if (!joined.empty()) joined += ' ';
    joined += w;
  }
  return joined;
}

// Lower-cased alphanumeric runs of 2 characters or more.
std::set<std::string> name_words(std::string_view text) {
  std::set<std::string> words;
  for (std::string_view w : split_alnum_words(text))
    if (text::char_count(w) >= 2) words.insert(text::to_lower(w));
  return words;
}

struct Section {
  int64_t id;
  std::string scope, name;
  std::optional<int64_t> parent;
};

double area_weight(std::string_view area) {
  if (area == "facts") return 28;
  if (area == "lessons") return 14;
  if (area == "solutions") return 12;
  return 6;
}

// Runs of characters that are alphanumeric or one of "-", ".", ":".
std::vector<std::string> scoring_runs(std::string_view lowered_term) {
  std::vector<std::string> runs;
  std::string current;
  for (const text::TextChar& c : text::decode_chars(lowered_term)) {
    if (is_alnum(c.cp) || c.cp == U'-' || c.cp == U'.' || c.cp == U':') {
      current.append(lowered_term.substr(c.offset, c.size));
    } else if (!current.empty()) {
      runs.push_back(std::move(current));
      current.clear();
    }
  }
  if (!current.empty()) runs.push_back(std::move(current));
  return runs;
}

std::string memory_source_note(const nlohmann::json& item) {
  auto field = [&](const char* name, const char* fallback) {
    auto it = item.find(name);
    std::string v =
        it != item.end() && it->is_string() ? std::string(text::trim(it->get_ref<const std::string&>())) : "";
    return v.empty() ? std::string(fallback) : v;
  };
  return "(from " + field("source", "unknown") + ", " + field("updated_at", "date unknown") + ")";
}

std::string trimmed_field(const nlohmann::json& item, const char* name) {
  auto it = item.find(name);
  if (it == item.end() || !it->is_string()) return {};
  return std::string(text::trim(it->get_ref<const std::string&>()));
}

}  // namespace

void push_recall_term(std::vector<std::string>& terms, std::string_view raw) {
  const std::string_view trimmed = text::trim(raw);
  const size_t chars = text::char_count(trimmed);
  if (chars < 2 || chars > 80) return;
  const std::string folded = text::ascii_lower(trimmed);
  for (const std::string& t : terms)
    if (text::ascii_lower(t) == folded) return;
  terms.emplace_back(trimmed);
}

std::vector<std::string> recall_search_terms(std::string_view message) {
  std::vector<std::string> terms;
  std::string first = text::utf8_prefix_chars(text::collapse_white_space(message), 400);
  if (!first.empty()) terms.push_back(first);
  std::vector<std::string> extracted;
  extract_quoted_phrases(message, extracted);
  extract_notable_words(message, extracted);
  if (extracted.size() > kExtractedTermsKept) extracted.resize(kExtractedTermsKept);
  for (std::string& e : extracted)
    if (std::find(terms.begin(), terms.end(), e) == terms.end()) terms.push_back(std::move(e));
  return terms;
}

bool is_personal_memory_area(std::string_view area) {
  static constexpr std::string_view kPersonal[] = {
      "facts", "identity", "preference", "preferences", "habit", "location", "work", "contact", "language"};
  return std::find(std::begin(kPersonal), std::end(kPersonal), area) != std::end(kPersonal);
}

std::vector<RecallLine> cut_recall_lines(std::vector<RecallLine> lines, bool personal) {
  std::stable_sort(lines.begin(), lines.end(),
                   [](const RecallLine& a, const RecallLine& b) { return a.score > b.score; });
  if (!lines.empty()) {
    if (personal) {
      const double best = lines.front().score;
      std::erase_if(lines, [&](const RecallLine& l) { return l.score < 0.45 * best; });
    } else {
      for (size_t i = 0; i + 1 < lines.size(); ++i) {
        if (lines[i + 1].score < 0.35 * lines[i].score) {
          lines.resize(i + 1);
          break;
        }
      }
    }
  }
  if (lines.size() > 5) lines.resize(5);
  return lines;
}

void count_memory_recalls(const MemoryAccess& m, const std::vector<int64_t>& ids) {
  if (ids.empty()) return;
  const int64_t account = m.current_account();
  auto writer = m.db.lock_database_connection();
  // One commit for the turn's renewals rather than two per entry.
  WriteTransaction renewals(writer);
  for (int64_t id : ids) {
    if (auto bump =
            Statement::prepare_cached(writer,
                                      "UPDATE memory SET recall_count = recall_count + 1, salience = "
                                      "MIN(salience * 1.12 + 0.15, 12.0), "
                                      "last_recalled_at = datetime('now') WHERE user_id = ?1 AND id = ?2")) {
      bump->bind(1, account).bind(2, id);
      (void)bump->run();
    }
    std::optional<uint32_t> base;
    int64_t recalls = 0;
    if (auto read = Statement::prepare_cached(
            writer, "SELECT lease_days, recall_count FROM memory WHERE user_id = ?1 AND id = ?2")) {
      read->bind(1, account).bind(2, id);
      auto row = read->step();
      if (row && *row && !read->column_is_null(0)) {
        base = static_cast<uint32_t>(
            std::clamp<int64_t>(read->column_int64(0), 0, std::numeric_limits<uint32_t>::max()));
        recalls = std::max<int64_t>(read->column_int64(1), 0);
      }
    }
    if (!base) continue;
    SyncApplyingScope quiet(m.db);
    if (auto renew = Statement::prepare_cached(
            writer, "UPDATE memory SET ttl_at = datetime('now', ?3) WHERE user_id = ?1 AND id = ?2")) {
      renew->bind(1, account)
          .bind(2, id)
          .bind(3, "+" + std::to_string(leased_days(*base, recalls)) + " days");
      (void)renew->run();
    }
  }
  (void)renewals.commit();
}

std::vector<std::string> continuity_lines(const MemoryAccess& m, bool has_conversation,
                                          int64_t conversation_id) {
  std::vector<std::string> lines;
  if (has_conversation) {
    std::vector<nlohmann::json> items;
    {
      auto reader = m.db.lock_read_connection();
      if (auto read = Statement::prepare(
              reader.get(),
              "SELECT goal, last_step, remaining, source, updated_at FROM conversation_worklog "
              "WHERE conversation_id = ?1 AND state = 'unfinished' ORDER BY updated_at DESC, id DESC")) {
        read->bind(1, conversation_id);
        each_row(*read, [&](const Statement& row) {
          items.push_back({{"goal", row.column_text(0)},
                           {"last_step", row.column_text(1)},
                           {"remaining", row.column_text(2)},
                           {"source", row.column_text(3)},
                           {"updated_at", row.column_text(4)}});
        });
      }
      if (auto read = Statement::prepare(
              reader.get(),
              "SELECT task, phase, plan, updated_at FROM operator_resume_states WHERE "
              "conversation_id = ?1 AND status = 'interrupted' ORDER BY updated_at DESC LIMIT 1")) {
        read->bind(1, conversation_id);
        auto row = read->step();
        if (row && *row)
          items.push_back({{"goal", read->column_text(0)},
                           {"last_step", read->column_text(1)},
                           {"remaining", read->column_text(2)},
                           {"source", "operator_resume_state"},
                           {"updated_at", read->column_text(3)}});
      }
    }
    std::stable_sort(items.begin(), items.end(), [](const nlohmann::json& a, const nlohmann::json& b) {
      return a.value("updated_at", std::string()) > b.value("updated_at", std::string());
    });
    if (!items.empty() && !trimmed_field(items.front(), "goal").empty()) {
      const auto& current = items.front();
      lines.push_back(
          "[unfinished work in this conversation] - offer to carry on rather than starting over.");
      lines.push_back("- the goal: " + trimmed_field(current, "goal") + " " + memory_source_note(current));
      if (auto s = trimmed_field(current, "last_step"); !s.empty())
        lines.push_back("- last step actually verified: " + s);
      if (auto s = trimmed_field(current, "remaining"); !s.empty()) lines.push_back("- what is left: " + s);
      size_t shown = 0;
      for (size_t i = 1; i < items.size() && shown < 4; ++i) {
        auto goal = trimmed_field(items[i], "goal");
        if (goal.empty()) continue;
        lines.push_back("- also unfinished in this chat: " + goal);
        ++shown;
      }
    }
  }
  auto reader = m.db.lock_read_connection();
  if (auto read = Statement::prepare(
          reader.get(),
          "SELECT promise, owed_to, due, source, updated_at FROM commitments WHERE user_id = "
          "?1 AND state = 'open' ORDER BY updated_at DESC LIMIT ?2")) {
    read->bind(1, m.current_account()).bind(2, 5);
    bool header = false;
    while (true) {
      auto row = read->step();
      if (!row || !*row) break;
      if (!header) {
        lines.push_back("[promises not yet kept] - you said you would do these and have not reported back.");
        header = true;
      }
      nlohmann::json item = {{"source", read->column_text(3)}, {"updated_at", read->column_text(4)}};
      const std::string promise(text::trim(read->column_text(0)));
      if (promise.empty()) continue;
      std::string line = "- " + promise;
      if (auto owed = std::string(text::trim(read->column_text(1))); !owed.empty())
        line += " (owed to " + owed + ")";
      if (auto due = std::string(text::trim(read->column_text(2))); !due.empty())
        line += " (when: " + due + ")";
      lines.push_back(line + " " + memory_source_note(item));
    }
  }
  return lines;
}

std::optional<std::string> stable_facts_block(const MemoryAccess& m) {
  std::vector<std::string> lines;
  auto reader = m.db.lock_read_connection();
  if (auto read = Statement::prepare(
          reader.get(),
          "SELECT id, key, value, source, updated_at FROM memory WHERE user_id = ?1 AND pinned "
          "= 1 AND trust > 30 ORDER BY updated_at DESC LIMIT ?2")) {
    read->bind(1, m.current_account()).bind(2, 24);
    while (true) {
      auto row = read->step();
      if (!row || !*row) break;
      const std::string value(text::trim(read->column_text(2)));
      if (value.empty()) continue;
      nlohmann::json item = {{"source", read->column_text(3)}, {"updated_at", read->column_text(4)}};
      lines.push_back("- " + value + " " + memory_source_note(item));
    }
  }
  if (lines.empty()) return std::nullopt;
  std::string block =
      std::string(kStableFactsHead) + " - these stay true across this conversation and every later one.";
  for (const auto& l : lines) block += "\n" + l;
  return block;
}

bool memory_store_reaches_message(const MemoryAccess& m, std::string_view message) {
  const std::vector<std::string> terms = recall_search_terms(message);
  std::vector<std::string> words;
  for (const auto& t : terms)
    for (auto& w : tokenize_memory_terms(t))
      if (std::find(words.begin(), words.end(), w) == words.end()) words.push_back(std::move(w));
  const std::vector<std::string> scopes = memory_scopes_with_general("sivo");
  auto rows = recall_memories_for_chat(m, kOwnerAccountId, message, scopes);
  if (!rows && rows.error().message == kChatRecallBusy && writer_free_by(m, m.clock->steady_now() + kWriterWait))
    rows = recall_memories_for_chat(m, kOwnerAccountId, message, scopes);
  if (!rows) {
    if (rows.error().message == kChatRecallBusy) log::out(std::string(kRecallBusyLine));
    return false;
  }
  // By meaning: a question put in other words than the fact ("sibling" for "sister") shares none
  // of them, but its embedding lies near the person's own entry, nearer than any other row's.
  double personal_cosine = -1.0, other_cosine = -1.0;
  for (const nlohmann::json& row : *rows) {
    auto cosine = row.find("embedding_cosine");
    if (cosine == row.end() || !cosine->is_number()) continue;
    double& best = is_personal_memory_area(row.value("area", std::string("memory"))) ? personal_cosine : other_cosine;
    best = std::max(best, cosine->get<double>());
  }
  if (personal_cosine >= kMeaningReachesAt && personal_cosine >= other_cosine) return true;
  if (words.empty()) return false;
  struct Text {
    std::string lowered;
    bool personal;
  };
  std::vector<Text> texts;
  for (size_t i = 0; i < rows->size() && i < 60; ++i) {
    const nlohmann::json& row = (*rows)[i];
    auto t = row.find("text");
    if (t == row.end() || !t->is_string()) continue;
    texts.push_back({text::to_lower(text::trim(t->get_ref<const std::string&>())),
                     is_personal_memory_area(row.value("area", std::string("memory")))});
  }
  // One fact kept in two places (the account's own copy and the agent's "Remembered: ..." note)
  // is one row here: counted twice, its every word would look common and the store would never
  // reach a question about it. A text wholly inside another row's text of its kind (an equal one
  // after its first) adds nothing and is left out.
  const auto repeats_another = [&](size_t i) {
    for (size_t j = 0; j < texts.size(); ++j) {
      if (j == i || texts[j].personal != texts[i].personal ||
          texts[j].lowered.find(texts[i].lowered) == std::string::npos)
        continue;
      if (texts[j].lowered.size() > texts[i].lowered.size() || j < i) return true;
    }
    return false;
  };
  struct Row {
    std::vector<size_t> terms;
    bool personal;
  };
  std::vector<Row> seen;
  std::map<size_t, size_t> occurrences;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (repeats_another(i)) continue;
    Row r{{}, texts[i].personal};
    for (size_t w = 0; w < words.size(); ++w)
      if (texts[i].lowered.find(words[w]) != std::string::npos) {
        r.terms.push_back(w);
        ++occurrences[w];
      }
    seen.push_back(std::move(r));
  }
  const size_t k = std::max<size_t>(seen.size() / 4, 1);
  size_t personal = 0, other = 0;
  for (const Row& r : seen) {
    size_t rare = 0;
    for (size_t w : r.terms)
      if (occurrences[w] <= k) ++rare;
    (r.personal ? personal : other) = std::max(r.personal ? personal : other, rare);
  }
  return personal > 0 && personal >= other;
}

namespace {

// The account's memory sections in the scopes a chat turn reads (the node's own and the general
// one); none when the writer is held, which the search does not block on.
std::vector<Section> recall_sections(const MemoryAccess& m, int64_t account,
                                     const std::vector<std::string>& scopes) {
  std::vector<Section> sections;
  if (auto writer = m.db.try_lock_database_connection(); writer && !writer->slot().poisoned.load()) {
    if (auto read = Statement::prepare(
            writer->get(), "SELECT id, scope, name, parent_id FROM memory_sections WHERE user_id = ?1")) {
      read->bind(1, account);
      each_row(*read, [&](const Statement& row) {
        sections.push_back(
            {row.column_int64(0), row.column_text(1), row.column_text(2),
             row.column_is_null(3) ? std::nullopt : std::optional<int64_t>(row.column_int64(3))});
      });
    }
  }
  std::erase_if(sections, [&](const Section& s) {
    const std::string lowered = text::ascii_lower(s.scope);
    return std::find(scopes.begin(), scopes.end(), lowered) == scopes.end();
  });
  return sections;
}

// Where the recall looks: the sections the message names and their children (five or more of
// them are enough), else those widened by their parents' other children, else everything.
struct RecallShelves {
  RecallReach reach = RecallReach::Everything;
  std::vector<int64_t> searched;
};

RecallShelves choose_recall_shelves(const std::vector<Section>& sections,
                                    const std::vector<std::string>& focused) {
  std::set<std::string> focused_words;
  for (const auto& f : focused)
    for (auto& w : name_words(f)) focused_words.insert(w);
  std::vector<int64_t> matched, expanded;
  for (const auto& s : sections) {
    for (const auto& w : name_words(s.name))
      if (focused_words.contains(w)) {
        matched.push_back(s.id);
        break;
      }
  }
  auto add_once = [](std::vector<int64_t>& list, int64_t id) {
    if (std::find(list.begin(), list.end(), id) == list.end()) list.push_back(id);
  };
  auto is_matched = [&](std::optional<int64_t> id) {
    return id && std::find(matched.begin(), matched.end(), *id) != matched.end();
  };
  for (int64_t id : matched) add_once(expanded, id);
  for (const auto& s : sections)
    if (is_matched(s.parent)) add_once(expanded, s.id);
  RecallShelves shelves;
  if (expanded.size() >= 5) {
    shelves.reach = RecallReach::Named;
    shelves.searched = expanded;
  } else if (!expanded.empty()) {
    std::vector<int64_t> widened = expanded;
    std::set<int64_t> parents_of_matched;
    for (const auto& s : sections)
      if (is_matched(s.id) && s.parent) parents_of_matched.insert(*s.parent);
    for (const auto& s : sections)
      if (parents_of_matched.contains(s.id) || (s.parent && parents_of_matched.contains(*s.parent)))
        add_once(widened, s.id);
    if (widened.size() > expanded.size()) {
      shelves.reach = RecallReach::Around;
      shelves.searched = widened;
    }
  }
  return shelves;
}

// The trusted memories filed in the searched sections, pinned first, then the newest.
MemoryHits memories_on_shelves(const MemoryAccess& m, int64_t account, const std::vector<int64_t>& searched) {
  MemoryHits hits;
  if (auto writer = m.db.try_lock_database_connection(); writer && !writer->slot().poisoned.load()) {
    std::string ids;
    for (int64_t id : searched) ids += (ids.empty() ? "" : ",") + std::to_string(id);
    // Only integers from the section table reach the statement text.
    auto read = Statement::prepare(
        writer->get(),
        "SELECT id, key, value, type, pinned, updated_at FROM memory WHERE user_id = ?1 AND "
        "trust > 30 AND section_id IN (" +
            ids + ") ORDER BY pinned DESC, updated_at DESC LIMIT ?2");
    if (read) {
      read->bind(1, account).bind(2, 120);
      each_row(*read, [&](const Statement& row) {
        const bool pinned = row.column_int64(4) != 0;
        const std::string type = normalize_memory_type(row.column_text(3));
        const double score = pinned ? 1001.0 : 1.0;
        hits.push_back({{"id", row.column_int64(0)},
                        {"key", row.column_text(1)},
                        {"value", row.column_text(2)},
                        {"text", row.column_text(2)},
                        {"type", type},
                        {"area", type},
                        {"pinned", pinned},
                        {"score", score},
                        {"effective_score", score},
                        {"updated_at", row.column_text(5)}});
      });
    }
  }
  return hits;
}

// A found memory as a recall line with its score, or nothing when its area is not the turn's
// (personal areas for a personal message, else lessons, solutions and procedures).
std::optional<RecallLine> scored_recall_line(const nlohmann::json& hit, const std::string& hit_text,
                                             std::optional<int64_t> id, bool personal,
                                             const std::vector<std::string>& focused) {
  const std::string area = hit.value("area", std::string("memory"));
  if (personal ? !is_personal_memory_area(area)
               : !(area == "lessons" || area == "solutions" || area == "procedures"))
    return std::nullopt;
  // How near the entry lies to the message in meaning, when the search compared them: it weighs
  // more than the words, so an entry clearly nearer in meaning is shown first.
  const auto cosine_it = hit.find("embedding_cosine");
  const std::optional<double> cosine = cosine_it != hit.end() && cosine_it->is_number()
                                           ? std::optional<double>(cosine_it->get<double>())
                                           : std::nullopt;
  if (hit.value("via", std::string()) == "embedding" && cosine.value_or(0.0) < kMeaningLineAt) return std::nullopt;
  double score = hit.value("pinned", false) ? 100.0 : 0.0;
  score += area_weight(area);
  if (cosine) score += 100.0 * std::max(*cosine, 0.0);
  const std::string lowered = text::to_lower(hit_text);
  std::vector<std::string> remembered;
  for (const std::string& f : focused) {
    const std::string term = text::to_lower(f);
    if (text::find_white_space(term, 0) != std::string::npos && lowered.find(term) != std::string::npos)
      score += 45;
    for (std::string& run : scoring_runs(term)) {
      if (run.size() < 3 || std::find(remembered.begin(), remembered.end(), run) != remembered.end())
        continue;
      if (text_mentions_term(lowered, run)) score += 8;
      remembered.push_back(std::move(run));
    }
  }
  if (terms_near_each_other(lowered, remembered)) score += 24;
  score -= static_cast<double>(text::char_count(hit_text)) / 4000.0;
  std::string learned;
  const std::string updated = hit.value("updated_at", std::string());
  if (auto space = updated.find(' '); space != std::string::npos && space >= 8)
    learned = " (learned " + updated.substr(0, space) + ")";
  else if (space == std::string::npos && updated.size() >= 8)
    learned = " (learned " + updated + ")";
  return RecallLine{
      "- [" + area + "] " + text::utf8_prefix_chars(text::collapse_white_space(hit_text), 180) + learned,
      score, id};
}

}  // namespace

namespace {

// The memory lines a recall of `message` shows, before they are counted: the shelves the message
// names, else the whole memory within its budget.
struct RecallFound {
  std::vector<RecallLine> lines;
  RecallReach reach = RecallReach::Everything;
  size_t shelves = 0;
  bool writer_busy = false;
};
RecallFound find_recall_lines(const MemoryAccess& m, std::string_view message, bool personal,
                              MemoryRecallCache& cache) {
  const Clock& clock = *m.clock;
  const auto started = clock.steady_now();
  const int64_t account = m.current_account();
  const std::vector<std::string> terms = recall_search_terms(message);
  std::vector<std::string> focused;
  for (const std::string& t : terms)
    if (auto f = focus_recall_term(m, t, cache); !f.empty()) focused.push_back(std::move(f));

  const std::vector<std::string> scopes = memory_scopes_with_general("sivo");
  const std::vector<Section> sections = recall_sections(m, account, scopes);
  auto [reach, searched] = choose_recall_shelves(sections, focused);
  MemoryHits hits;
  if (reach != RecallReach::Everything) hits = memories_on_shelves(m, account, searched);
  // A search never blocks on the writer: one that finds it held is skipped and said so, and the
  // turn's recall looks again once the writer is free.
  bool writer_busy = false;
  if (hits.empty()) {
    reach = RecallReach::Everything;
    searched.clear();
    for (const std::string& term : terms) {
      if (clock.steady_now() - started >= kWholeMemoryBudget) break;
      auto found = recall_memories_for_chat(m, kOwnerAccountId, term, scopes, &cache);
      if (!found) {
        if (found.error().message == kChatRecallBusy) writer_busy = true;
        continue;
      }
      for (auto& h : *found) hits.push_back(std::move(h));
    }
  }

  std::vector<RecallLine> lines;
  std::set<std::string> seen;
  for (const auto& hit : hits) {
    auto text_it = hit.find("text");
    if (text_it == hit.end() || !text_it->is_string()) continue;
    const std::string& hit_text = text_it->get_ref<const std::string&>();
    auto id_it = hit.find("id");
    const std::optional<int64_t> id = id_it != hit.end() && id_it->is_number_integer()
                                          ? std::optional<int64_t>(id_it->get<int64_t>())
                                          : std::nullopt;
    if (!seen.insert(std::to_string(id.value_or(0)) + "::" + hit_text).second) continue;
    if (auto line = scored_recall_line(hit, hit_text, id, personal, focused))
      lines.push_back(std::move(*line));
  }
  RecallFound found;
  found.lines = cut_recall_lines(std::move(lines), personal);
  found.reach = reach;
  found.shelves = searched.size();
  found.writer_busy = writer_busy;
  return found;
}

}  // namespace

std::vector<int64_t> recalled_memory_ids(const MemoryAccess& m, std::string_view message, bool personal) {
  MemoryRecallCache cache;
  std::vector<int64_t> ids;
  for (const RecallLine& line : find_recall_lines(m, message, personal, cache).lines)
    if (line.id) ids.push_back(*line.id);
  return ids;
}

std::optional<nlohmann::json> recall_memory_for_turn(const MemoryAccess& m, bool has_conversation,
                                                     int64_t conversation_id, std::string_view message,
                                                     bool personal, MemoryTermCounting counting) {
  const Clock& clock = *m.clock;
  const auto started = clock.steady_now();
  MemoryRecallCache cache;
  cache.counting = counting;
  RecallFound found = find_recall_lines(m, message, personal, cache);
  // A search that met the writer held and found nothing looks again once the writer is free.
  while (found.writer_busy && found.lines.empty() && clock.steady_now() < started + kWriterWait &&
         writer_free_by(m, started + kWriterWait))
    found = find_recall_lines(m, message, personal, cache);
  const std::vector<RecallLine>& lines = found.lines;
  const RecallReach reach = found.reach;
  const bool writer_busy = found.writer_busy;
  std::vector<int64_t> kept_ids;
  for (const auto& l : lines)
    if (l.id) kept_ids.push_back(*l.id);
  count_memory_recalls(m, kept_ids);

  std::vector<std::string> memory_lines;
  if (!lines.empty()) {
    memory_lines.push_back("Relevant memory:");
    for (const auto& l : lines) memory_lines.push_back(l.line);
  }
  std::string continuity;
  for (const auto& l : continuity_lines(m, has_conversation, conversation_id))
    continuity += (continuity.empty() ? "" : "\n") + l;
  if (writer_busy && memory_lines.empty()) log::out(std::string(kRecallBusyLine));
  if (continuity.empty() && memory_lines.empty()) return std::nullopt;

  std::vector<std::string> final_lines;
  if (auto facts = stable_facts_block(m)) final_lines.push_back(*facts);
  if (!continuity.empty()) final_lines.push_back(continuity);
  if (!final_lines.empty()) final_lines.emplace_back();
  for (auto& l : memory_lines) final_lines.push_back(std::move(l));

  // The line tells how the recall went, never what it recalled.
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock.steady_now() - started);
  log::out("[Recall] personal=" + std::string(personal ? "true" : "false") +
           " shelves=" + std::to_string(found.shelves) + " reach=" + std::string(reach_name(reach)) +
           " lines=" + std::to_string(final_lines.size()) + " memories=" + std::to_string(lines.size()) +
           " elapsed_ms=" + std::to_string(elapsed.count()) +
           " question_embeddings=" + std::to_string(cache.embeddings.total()) +
           " early=" + std::to_string(cache.embeddings.early) + " kept=" + std::to_string(cache.embeddings.kept) +
           " computed=" + std::to_string(cache.embeddings.computed));

  std::string content = std::string(kRecallBlockHead) +
                        " (rules as pinned above). This list is the whole of what you have been told about "
                        "this person.\n";
  for (size_t i = 0; i < final_lines.size(); ++i) content += (i ? "\n" : "") + final_lines[i];
  return nlohmann::json{{"role", "system"}, {"content", content}};
}

}  // namespace sivo::db
