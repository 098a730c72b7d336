#include "api/knowledge/kb_text.h"

#include <algorithm>
#include <map>
#include <set>

#include "core/text.h"

namespace sivo::api::knowledge {
namespace {

bool ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

std::vector<std::string> split_white(std::string_view text) {
  std::vector<std::string> words;
  const std::string collapsed = text::collapse_white_space(text);
  size_t start = 0;
  while (start < collapsed.size()) {
    size_t end = collapsed.find(' ', start);
    if (end == std::string::npos) end = collapsed.size();
    if (end > start) words.emplace_back(collapsed.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

std::string_view trim_non_alnum(std::string_view word) {
  while (!word.empty() && !ascii_alnum(word.front())) word.remove_prefix(1);
  while (!word.empty() && !ascii_alnum(word.back())) word.remove_suffix(1);
  return word;
}

}  // namespace

std::vector<std::string> tokenize_terms(std::string_view text) {
  std::vector<std::string> terms;
  size_t i = 0;
  while (i < text.size()) {
    if (!ascii_alnum(text[i])) {
      ++i;
      continue;
    }
    const size_t start = i;
    while (i < text.size() && ascii_alnum(text[i])) ++i;
    if (i - start >= 2) terms.push_back(text::ascii_lower(text.substr(start, i - start)));
  }
  return terms;
}

std::string slugify_with_dashes(std::string_view title) {
  std::string slug;
  bool pending_dash = false;
  for (char c : title) {
    if (ascii_alnum(c)) {
      if (pending_dash && !slug.empty()) slug.push_back('-');
      pending_dash = false;
      slug.push_back(c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c);
    } else {
      pending_dash = true;
    }
  }
  return slug;
}

std::string wiki_page_stem(std::string_view title) {
  std::string stem = slugify_with_dashes(title);
  return stem.empty() ? "untitled" : stem;
}

std::vector<std::string> split_key_sentences(std::string_view text, size_t limit) {
  std::vector<std::string> sentences;
  size_t start = 0;
  while (start <= text.size() && sentences.size() < limit) {
    size_t end = text.find_first_of(".!?\n", start);
    if (end == std::string_view::npos) end = text.size();
    std::string piece = text::collapse_white_space(text.substr(start, end - start));
    if (piece.size() > 20) sentences.push_back(std::move(piece));
    start = end + 1;
  }
  const std::string_view trimmed = text::trim(text);
  if (sentences.empty() && !trimmed.empty() && limit > 0)
    sentences.push_back(text::utf8_prefix_chars(trimmed, 240));
  return sentences;
}

std::vector<std::string> extract_entities(std::string_view page_title, std::string_view text) {
  const std::vector<std::string> words = split_white(std::string(page_title) + ". " + std::string(text));
  std::vector<std::string> entities;
  std::set<std::string> seen;
  size_t start = 0;
  while (start < words.size() && entities.size() < 12) {
    std::vector<std::string_view> phrase;
    size_t at = start;
    while (at < words.size() && phrase.size() < 4) {
      const std::string_view word = trim_non_alnum(words[at]);
      if (word.size() < 2 || word.front() < 'A' || word.front() > 'Z') break;
      phrase.push_back(word);
      ++at;
    }
    if (phrase.size() >= 2) {
      std::string entity;
      for (auto word : phrase) {
        if (!entity.empty()) entity.push_back(' ');
        entity.append(word);
      }
      if (seen.insert(entity).second) entities.push_back(std::move(entity));
    }
    start = std::max(start + 1, at);
  }
  return entities;
}

std::vector<std::string> extract_concepts(std::string_view page_title, std::string_view text) {
  static const std::set<std::string, std::less<>> kStopWords = {
      "about",   "after", "also",   "brain",  "from",   "sivo", "into", "local", "notes", "only",
      "private", "raw",   "second", "source", "system", "that", "this", "user",  "wiki",  "with"};
  std::map<std::string, size_t> counts;
  for (auto& term : tokenize_terms(std::string(page_title) + " " + std::string(text))) {
    if (term.size() < 4 || kStopWords.contains(term)) continue;
    ++counts[term];
  }
  std::vector<std::pair<std::string, size_t>> ranked(counts.begin(), counts.end());
  // The map is in byte order already: a stable sort by count keeps ties in that order.
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<std::string> concepts;
  for (auto& [term, count] : ranked) {
    if (concepts.size() == 10) break;
    std::string title = term;
    if (title[0] >= 'a' && title[0] <= 'z') title[0] = char(title[0] - 'a' + 'A');
    concepts.push_back(std::move(title));
  }
  return concepts;
}

std::string strip_html_tags(std::string_view html) {
  std::string out;
  out.reserve(html.size());
  bool in_tag = false;
  for (char c : html) {
    if (c == '<') {
      in_tag = true;
    } else if (c == '>') {
      in_tag = false;
      out.push_back(' ');
    } else if (!in_tag) {
      out.push_back(c);
    }
  }
  return text::collapse_white_space(out);
}

size_t count_terms_found(const std::vector<std::string>& terms, std::string_view haystack) {
  size_t found = 0;
  for (const auto& term : terms) {
    if (haystack.find(term) != std::string_view::npos) ++found;
  }
  return found;
}

}  // namespace sivo::api::knowledge
