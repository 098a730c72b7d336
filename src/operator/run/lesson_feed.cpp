#include "operator/run/lesson_feed.h"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <map>

#include "core/log.h"
#include "core/text.h"
#include "core/text_scan.h"
#include "operator/run/lesson_record.h"
#include "operator/run/run_context.h"
#include "operator/text/kernel_words.h"

namespace sivo::operator_ {

namespace {

constexpr std::string_view kStopWords[] = {
    "the", "a",    "an",   "and",  "or",   "but", "in",   "on",  "at",  "to",   "from", "is",
    "was", "are",  "were", "be",   "been", "has", "have", "had", "do",  "did",  "does", "for",
    "of",  "with", "by",   "this", "that", "it",  "its",  "not", "can", "will", "use",  "used"};
constexpr double kMinSimilarity = 0.12;
constexpr uint64_t kRecentSecs = 604800;  // a week

// Lower-cased words of letters and digits, longer than two bytes and no stop word; repeats kept
// (they count as term frequency).
std::vector<std::string> tokens_of(std::string_view text) {
  const std::string lowered = text::to_lower(text);
  std::vector<std::string> out;
  std::string current;
  auto flush = [&] {
    if (current.size() > 2 && std::ranges::find(kStopWords, current) == std::end(kStopWords))
      out.push_back(current);
    current.clear();
  };
  for (const auto& c : text::decode_chars(lowered)) {
    if (u_isalnum(static_cast<UChar32>(c.cp)))
      current.append(lowered, c.offset, c.size);
    else
      flush();
  }
  flush();
  return out;
}

using Counts = std::map<std::string, uint32_t, std::less<>>;

Counts counts_of(const std::vector<std::string>& tokens) {
  Counts counts;
  for (const auto& t : tokens) ++counts[t];
  return counts;
}

double term_frequency(uint32_t count, size_t length) {
  if (count == 0) return 0.0;
  return (1.0 + std::log(static_cast<double>(count))) / static_cast<double>(std::max<size_t>(length, 1));
}

std::string collapsed_lower(std::string_view text) {
  const std::string lowered = text::to_lower(text);
  std::string out;
  for (std::string_view word : text::split_whitespace(lowered)) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

bool is_reusable(std::string_view pattern) {
  return pattern.find("/tmp/") == std::string_view::npos && !has_guard_kill_line(pattern);
}

bool is_recent(std::string_view timestamp, uint64_t now_secs) {
  uint64_t at = 0;
  const auto [end, ec] = std::from_chars(timestamp.data(), timestamp.data() + timestamp.size(), at);
  if (ec != std::errc() || end != timestamp.data() + timestamp.size() || timestamp.empty()) return false;
  return at >= now_secs || now_secs - at < kRecentSecs;
}

double reliability(const SessionLearning& e) {
  if (e.status == "retired") return 0.0;
  double r = (e.wins + 1.0) * 2.0 / (static_cast<double>(e.wins) + e.losses + 2.0);
  if (e.user_rating && *e.user_rating > 0) r *= 1.2;
  if (e.user_rating && *e.user_rating < 0) r *= 0.6;
  if (e.status == "promoted") r *= 1.5;
  return r;
}

bool is_proven(const SessionLearning& e) {
  if (e.status == "promoted") return true;
  if (e.wins + e.losses > 0) return e.wins > e.losses;
  return e.outcome == "success" && e.guard_kills == 0;
}

// A recorded text as one line of the block's data: its line breaks as blanks and the block's own
// tags defused, so no recorded text ends the block or reads as a heading of it.
std::string as_block_data(std::string_view text) {
  std::string out(text);
  std::ranges::replace(out, '\n', ' ');
  std::ranges::replace(out, '\r', ' ');
  for (std::string_view tag :
       {std::string_view("</prior_experience>"), std::string_view("<prior_experience>")}) {
    for (size_t at = out.find(tag); at != std::string::npos; at = out.find(tag, at))
      out.replace(at, tag.size(), "[prior_experience]");
  }
  return out;
}

void append_numbered(std::string& out, const std::vector<const SessionLearning*>& lessons) {
  size_t n = 0;
  for (const SessionLearning* e : lessons) {
    out += fmt::format("{}. {}\n", ++n, as_block_data(e->learned_pattern));
    std::vector<std::string> commands;
    for (const auto& c : e->success_commands) commands.push_back(as_block_data(c));
    out += format_green_commands_line(commands);
  }
}

}  // namespace

std::vector<SessionLearning> select_lessons_for_task(const std::vector<SessionLearning>& lessons,
                                                     std::string_view task, size_t limit, uint64_t now_secs) {
  std::vector<size_t> chosen;
  auto take = [&](size_t i) {
    if (chosen.size() < limit && std::ranges::find(chosen, i) == chosen.end()) chosen.push_back(i);
  };
  // The very same task, promoted by the person: taken first.
  const std::string exact = collapsed_lower(task);
  for (size_t i = 0; i < lessons.size(); ++i) {
    const SessionLearning& e = lessons[i];
    if (e.status == "promoted" && collapsed_lower(e.task_description) == exact &&
        is_reusable(e.learned_pattern))
      take(i);
  }
  const std::vector<std::string> task_tokens = tokens_of(task);
  if (task_tokens.empty() || chosen.size() >= limit) {
    std::vector<SessionLearning> out;
    for (size_t i : chosen) out.push_back(lessons[i]);
    return out;
  }
  const Counts task_counts = counts_of(task_tokens);
  std::vector<std::vector<std::string>> docs;
  std::vector<Counts> doc_counts;
  Counts containing;  // documents that hold each term
  for (const auto& e : lessons) {
    docs.push_back(tokens_of(e.task_description + " " + e.learned_pattern));
    doc_counts.push_back(counts_of(docs.back()));
    for (const auto& [term, count] : doc_counts.back()) ++containing[term];
  }
  const double n = static_cast<double>(lessons.size());
  auto containing_count = [&](const std::string& term) -> double {
    const auto it = containing.find(term);
    return it == containing.end() ? 0.0 : it->second;
  };
  // Cosine of the TF-IDF vectors of the task and a lesson's document.
  auto similarity = [&](size_t i) {
    if (docs[i].empty()) return 0.0;
    auto idf = [&](const std::string& term) {
      const double df = containing_count(term) + (task_counts.contains(term) ? 1.0 : 0.0);
      return std::max(0.0, std::log((n + 2.0) / std::max(df, 1.0)));
    };
    double dot = 0, task_norm = 0, doc_norm = 0;
    for (const auto& [term, count] : task_counts) {
      const double w = term_frequency(count, task_tokens.size()) * idf(term);
      task_norm += w * w;
      if (const auto it = doc_counts[i].find(term); it != doc_counts[i].end())
        dot += w * term_frequency(it->second, docs[i].size()) * idf(term);
    }
    for (const auto& [term, count] : doc_counts[i]) {
      const double w = term_frequency(count, docs[i].size()) * idf(term);
      doc_norm += w * w;
    }
    if (task_norm == 0 || doc_norm == 0) return 0.0;
    return dot / (std::sqrt(task_norm) * std::sqrt(doc_norm));
  };
  struct Ranked {
    size_t index;
    double score;
  };
  std::vector<Ranked> ranked;
  for (size_t i = 0; i < lessons.size(); ++i) {
    const SessionLearning& e = lessons[i];
    double base = 0;
    for (const auto& token : task_tokens) {
      const auto it = doc_counts[i].find(token);
      if (it == doc_counts[i].end()) continue;
      const double idf = std::max(0.0, std::log((n + 1.0) / std::max(containing_count(token), 1.0)));
      base += term_frequency(it->second, docs[i].size()) * idf;
    }
    if (e.outcome == "success") base *= 1.1;
    if (is_recent(e.timestamp, now_secs)) base *= 1.05;
    if (e.tool_count > 2) base *= 1.03;
    const double score = base * reliability(e);
    if (score > 0) ranked.push_back({i, score});
  }
  std::ranges::stable_sort(ranked, [](const Ranked& a, const Ranked& b) { return a.score > b.score; });
  if (ranked.size() > 2 * limit) ranked.resize(2 * limit);
  for (const Ranked& r : ranked) {
    if (chosen.size() >= limit) break;
    const SessionLearning& e = lessons[r.index];
    if (e.status != "retired" && is_reusable(e.learned_pattern) && is_proven(e) &&
        similarity(r.index) >= kMinSimilarity)
      take(r.index);
  }
  std::vector<SessionLearning> out;
  for (size_t i : chosen) out.push_back(lessons[i]);
  return out;
}

std::vector<const SessionLearning*> successful_lessons(const std::vector<SessionLearning>& lessons) {
  std::vector<const SessionLearning*> out;
  for (const auto& e : lessons)
    if (e.outcome == "success") out.push_back(&e);
  return out;
}

std::vector<const SessionLearning*> failed_lessons(const std::vector<SessionLearning>& lessons) {
  std::vector<const SessionLearning*> out;
  for (const auto& e : lessons)
    if (e.outcome != "success") out.push_back(&e);
  return out;
}

std::vector<std::string> lesson_ids(const std::vector<SessionLearning>& lessons) {
  std::vector<std::string> out;
  for (const auto& e : lessons)
    if (!e.id.empty()) out.push_back(e.id);
  return out;
}

PriorExperience format_prior_experience_block(const std::vector<SessionLearning>& lessons) {
  PriorExperience out;
  if (lessons.empty()) return out;
  const std::vector<const SessionLearning*> proven = successful_lessons(lessons);
  const std::vector<const SessionLearning*> failures = failed_lessons(lessons);
  out.ids = lesson_ids(lessons);
  out.block = "\n\n<prior_experience>\n";
  out.block += kPriorExperienceFence;
  if (!proven.empty()) {
    out.block += "PROVEN APPROACHES - replicate:\n";
    append_numbered(out.block, proven);
    if (!failures.empty()) out.block += "\n";
  }
  if (!failures.empty()) {
    out.block += "FAILURE PATTERNS - avoid:\n";
    append_numbered(out.block, failures);
  }
  out.block += "</prior_experience>\n";
  return out;
}

std::string inject_prior_experience(const std::vector<SessionLearning>& lessons, std::string_view task,
                                    RunContext* run, std::string_view scope, uint64_t now_secs) {
  constexpr size_t kLessonsPerPrompt = 5;
  const std::vector<SessionLearning> chosen = select_lessons_for_task(lessons, task, kLessonsPerPrompt, now_secs);
  PriorExperience prior = format_prior_experience_block(chosen);
  if (prior.block.empty()) return {};
  std::string ids;
  for (const auto& id : prior.ids) ids += (ids.empty() ? "" : ",") + id;
  log::out(fmt::format("[{}] injected {} prior-experience strategies [ids: {}]", scope, chosen.size(), ids));
  remember_injected_lessons(run, prior.ids);
  if (run != nullptr)
    for (const auto& lesson : chosen) run->recipe_hints->remember(lesson.success_commands);
  return std::move(prior.block);
}

void remember_injected_lessons(RunContext* run, const std::vector<std::string>& ids) {
  if (run == nullptr) return;
  for (const auto& id : ids) run->injected_lessons.add(id);
}

std::vector<std::string> take_injected_lesson_ids(RunContext& run) { return run.injected_lessons.take(); }

}  // namespace sivo::operator_
