#include "operator/gates/prior_experience.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <set>

#include "core/text.h"
#include "operator/run/lesson_record.h"

namespace sivo::operator_::gates {

namespace {

constexpr std::string_view kStopWords[] = {
    "the", "a",    "an",   "and",  "or",   "but", "in",   "on",  "at",  "to",   "from", "is",
    "was", "are",  "were", "be",   "been", "has", "have", "had", "do",  "did",  "does", "for",
    "of",  "with", "by",   "this", "that", "it",  "its",  "not", "can", "will", "use",  "used"};

std::vector<std::string> tokens_of(std::string_view text) {
  std::vector<std::string> out;
  std::string word;
  auto flush = [&] {
    if (word.size() > 2 && std::ranges::find(kStopWords, std::string_view(word)) == std::end(kStopWords))
      out.push_back(word);
    word.clear();
  };
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u)) {
      word += static_cast<char>(std::tolower(u));
    } else {
      flush();
    }
  }
  flush();
  return out;
}

using Counts = std::map<std::string, size_t>;

Counts counts_of(const std::vector<std::string>& tokens) {
  Counts counts;
  for (const auto& t : tokens) ++counts[t];
  return counts;
}

std::string collapsed_lower(std::string_view text) {
  std::string out;
  bool blank = false;
  for (const char c : text::trim(text)) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out += ' ';
    blank = false;
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

bool recent(std::string_view timestamp, uint64_t now_secs) {
  uint64_t at = 0;
  const auto [end, ec] = std::from_chars(timestamp.data(), timestamp.data() + timestamp.size(), at);
  if (ec != std::errc() || end != timestamp.data() + timestamp.size() || timestamp.empty()) return false;
  const uint64_t age = at >= now_secs ? 0 : now_secs - at;
  return age < 604800;
}

double reliability(const SessionLearning& l) {
  if (l.status == "retired") return 0;
  double r = (static_cast<double>(l.wins) + 1) * 2 / (static_cast<double>(l.wins) + l.losses + 2);
  if (l.user_rating && *l.user_rating > 0) r *= 1.2;
  if (l.user_rating && *l.user_rating < 0) r *= 0.6;
  if (l.status == "promoted") r *= 1.5;
  return r;
}

bool proven_enough(const SessionLearning& l) {
  if (l.status == "promoted") return true;
  if (l.wins + l.losses > 0) return l.wins > l.losses;
  return l.outcome == "success" && l.guard_kills == 0;
}

void numbered_lines(std::string& out, const std::vector<const SessionLearning*>& lessons) {
  for (size_t i = 0; i < lessons.size(); ++i) {
    out += fmt::format("{}. {}\n", i + 1, lessons[i]->learned_pattern);
    if (lessons[i]->success_commands.empty()) continue;
    std::string commands;
    for (const auto& c : lessons[i]->success_commands) commands += (commands.empty() ? "`" : ", `") + c + "`";
    out +=
        "   In a previous attempt at this task class these commands completed green (THIS workspace may "
        "differ - "
        "check its docs/README for the equivalent): " +
        commands + "\n";
  }
}

}  // namespace

bool learned_pattern_reusable(std::string_view pattern) {
  return pattern.find("/tmp/") == std::string_view::npos && !has_guard_kill_line(pattern);
}

std::vector<SessionLearning> select_lessons_for_task(const std::vector<SessionLearning>& lessons,
                                                     std::string_view task, size_t limit, uint64_t now_secs) {
  std::vector<SessionLearning> chosen;
  std::set<size_t> taken;
  const std::string exact = collapsed_lower(task);
  for (size_t i = 0; i < lessons.size() && chosen.size() < limit; ++i) {
    const SessionLearning& l = lessons[i];
    if (l.status == "promoted" && collapsed_lower(l.task_description) == exact &&
        learned_pattern_reusable(l.learned_pattern)) {
      chosen.push_back(l);
      taken.insert(i);
    }
  }
  const std::vector<std::string> task_tokens = tokens_of(task);
  if (task_tokens.empty() || chosen.size() >= limit) return chosen;

  const size_t n = lessons.size();
  std::vector<std::vector<std::string>> docs;
  std::vector<Counts> doc_counts;
  for (const auto& l : lessons) {
    docs.push_back(tokens_of(l.task_description + " " + l.learned_pattern));
    doc_counts.push_back(counts_of(docs.back()));
  }
  const Counts task_counts = counts_of(task_tokens);
  // Documents holding each term of the vocabulary.
  std::map<std::string, size_t> holding;
  for (const auto& counts : doc_counts)
    for (const auto& [term, count] : counts) ++holding[term];
  auto weight = [](size_t count, size_t length, double idf) {
    if (count == 0) return 0.0;
    return (1 + std::log(static_cast<double>(count))) / static_cast<double>(std::max<size_t>(length, 1)) *
           idf;
  };
  auto similarity_idf = [&](const std::string& term) {
    const auto it = holding.find(term);
    const size_t df = (it == holding.end() ? 0 : it->second) + (task_counts.contains(term) ? 1 : 0);
    return std::max(0.0,
                    std::log((static_cast<double>(n) + 2) / static_cast<double>(std::max<size_t>(df, 1))));
  };
  std::vector<double> similarity(n, 0.0);
  for (size_t i = 0; i < n; ++i) {
    if (docs[i].empty()) continue;
    double dot = 0, task_norm = 0, doc_norm = 0;
    std::set<std::string> vocabulary;
    for (const auto& [term, c] : task_counts) vocabulary.insert(term);
    for (const auto& [term, c] : doc_counts[i]) vocabulary.insert(term);
    for (const auto& term : vocabulary) {
      const double idf = similarity_idf(term);
      const auto tc = task_counts.find(term);
      const auto dc = doc_counts[i].find(term);
      const double a = weight(tc == task_counts.end() ? 0 : tc->second, task_tokens.size(), idf);
      const double b = weight(dc == doc_counts[i].end() ? 0 : dc->second, docs[i].size(), idf);
      dot += a * b;
      task_norm += a * a;
      doc_norm += b * b;
    }
    if (task_norm > 0 && doc_norm > 0) similarity[i] = dot / (std::sqrt(task_norm) * std::sqrt(doc_norm));
  }

  std::vector<std::pair<double, size_t>> ranked;
  for (size_t i = 0; i < n; ++i) {
    const SessionLearning& l = lessons[i];
    double base = 0;
    for (const auto& token : task_tokens) {
      const auto dc = doc_counts[i].find(token);
      const size_t c = dc == doc_counts[i].end() ? 0 : dc->second;
      const auto it = holding.find(token);
      const size_t d = it == holding.end() ? 0 : it->second;
      const double idf =
          std::max(0.0, std::log((static_cast<double>(n) + 1) / static_cast<double>(std::max<size_t>(d, 1))));
      base += weight(c, docs[i].size(), 1.0) * idf;
    }
    if (l.outcome == "success") base *= 1.1;
    if (recent(l.timestamp, now_secs)) base *= 1.05;
    if (l.tool_count > 2) base *= 1.03;
    const double score = base * reliability(l);
    if (score > 0) ranked.emplace_back(score, i);
  }
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  if (ranked.size() > 2 * limit) ranked.resize(2 * limit);
  for (const auto& [score, i] : ranked) {
    if (chosen.size() >= limit) break;
    const SessionLearning& l = lessons[i];
    if (taken.contains(i) || similarity[i] < 0.12 || !learned_pattern_reusable(l.learned_pattern) ||
        l.status == "retired" || !proven_enough(l))
      continue;
    chosen.push_back(l);
    taken.insert(i);
  }
  return chosen;
}

PriorExperience format_prior_experience_block(const std::vector<SessionLearning>& lessons) {
  PriorExperience out;
  if (lessons.empty()) return out;
  std::vector<const SessionLearning*> proven, failed;
  for (const auto& l : lessons) (l.outcome == "success" ? proven : failed).push_back(&l);
  out.block = "\n\n<prior_experience>\n";
  if (!proven.empty()) {
    out.block += "PROVEN APPROACHES - replicate:\n";
    numbered_lines(out.block, proven);
    if (!failed.empty()) out.block += "\n";
  }
  if (!failed.empty()) {
    out.block += "FAILURE PATTERNS - avoid:\n";
    numbered_lines(out.block, failed);
  }
  out.block += "</prior_experience>\n";
  for (const auto& l : lessons)
    if (!l.id.empty()) out.ids.push_back(l.id);
  return out;
}

std::vector<std::string> lesson_recipe_hints(const std::vector<SessionLearning>& lessons) {
  std::vector<std::string> hints;
  for (const auto& l : lessons)
    for (const auto& c : l.success_commands) {
      const std::string hint(text::trim(c));
      if (hint.empty() || std::ranges::find(hints, hint) != hints.end()) continue;
      if (hints.size() == 6) return hints;
      hints.push_back(hint);
    }
  return hints;
}

}  // namespace sivo::operator_::gates
