#include "operator/run_gates/plain_language.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/text.h"
#include "operator/text/small_text.h"
#include "sivo_operator_run_gates_embedded.h"

namespace sivo::operator_ {
namespace {

// The decompressed list and its index: immutable once built, shared by every caller.
struct WordList {
  std::string text;
  std::unordered_set<std::string_view> words;
};

std::string gunzip(std::string_view packed) {
  std::string out;
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return {};
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  zs.avail_in = static_cast<uInt>(packed.size());
  std::array<char, 1 << 16> chunk{};
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(chunk.data());
    zs.avail_out = static_cast<uInt>(chunk.size());
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      out.clear();
      break;
    }
    out.append(chunk.data(), chunk.size() - zs.avail_out);
  }
  inflateEnd(&zs);
  return out;
}

const WordList& word_list() {
  static const WordList* list = [] {
    auto* built = new WordList{gunzip(resources::english_words_txt_gz()), {}};
    for (std::string_view line : text::split_lines(built->text))
      if (!line.empty()) built->words.insert(line);
    return built;
  }();
  return *list;
}

bool in_list(std::string_view word) { return word_list().words.contains(word); }

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

template <size_t N>
bool one_of(std::string_view word, const std::array<std::string_view, N>& words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

constexpr std::array<std::string_view, 45> kFunctionWords = {
    "the",   "and",   "of",    "to",     "with",  "that",    "you",   "your", "are",
    "were",  "have",  "has",   "had",    "will",  "from",    "they",  "this", "these",
    "those", "been",  "would", "should", "could", "about",   "into",  "than", "then",
    "when",  "where", "which", "what",   "but",   "for",     "it",    "its",  "is",
    "only",  "also",  "just",  "before", "after", "because", "while", "does", "did"};
constexpr std::array<std::string_view, 34> kShortWords = {
    "js",  "ts",  "py",  "rs",  "ui",  "db",  "os",  "ip",  "id",  "api", "css", "npm",
    "git", "sh",  "md",  "cli", "url", "dom", "gpu", "cpu", "ram", "sql", "png", "jpg",
    "svg", "app", "dev", "env", "log", "cfg", "ws",  "io",  "vs",  "ok"};
constexpr std::array<std::string_view, 6> kModals = {"can", "could", "will", "would", "should", "must"};
constexpr std::array<std::string_view, 10> kDangling = {"of", "the", "a",   "an", "in",
                                                        "on", "at",  "and", "or", "but"};
constexpr std::array<std::string_view, 9> kInfinitiveVerbs = {"need",   "needs", "want", "wants", "going",
                                                              "trying", "have",  "has",  "had"};

// The word cut to the span from its first to its last ASCII letter, lower-cased.
std::string letter_span(std::string_view word) {
  size_t first = 0;
  while (first < word.size() && !is_ascii_letter(word[first])) ++first;
  size_t last = word.size();
  while (last > first && !is_ascii_letter(word[last - 1])) --last;
  return text::ascii_lower(word.substr(first, last - first));
}

bool is_trimmed_mark(std::string_view word, size_t at, size_t& length) {
  // Curly quotes, en and em dashes and the ellipsis are three bytes in UTF-8.
  for (std::string_view mark : {"\u2018", "\u2019", "\u201c", "\u201d", "\u2013", "\u2014", "\u2026"}) {
    if (word.substr(at).starts_with(mark)) {
      length = mark.size();
      return true;
    }
  }
  const char c = word[at];
  length = 1;
  return c != '\'' && std::ispunct(static_cast<unsigned char>(c));
}

// The word without punctuation (other than the apostrophe), quotes, dashes and ellipses at its ends.
std::string_view trim_marks(std::string_view word) {
  size_t length = 0;
  while (!word.empty() && is_trimmed_mark(word, 0, length)) word.remove_prefix(length);
  bool trimmed = true;
  while (!word.empty() && trimmed) {
    trimmed = false;
    for (size_t back : {size_t{3}, size_t{1}}) {
      if (word.size() < back) continue;
      if (is_trimmed_mark(word, word.size() - back, length) && length == back) {
        word.remove_suffix(back);
        trimmed = true;
        break;
      }
    }
  }
  return word;
}

// Greek, Cyrillic, Hebrew and Arabic letters (two bytes in UTF-8); the blocks between them
// (Cyrillic Supplement, Armenian) do not count.
bool has_other_script(std::string_view word, size_t& count) {
  count = 0;
  for (size_t i = 0; i + 1 < word.size(); ++i) {
    const auto b0 = static_cast<unsigned char>(word[i]);
    const auto b1 = static_cast<unsigned char>(word[i + 1]);
    if ((b0 & 0xE0) != 0xC0) continue;
    const uint32_t cp = ((b0 & 0x1Fu) << 6) | (b1 & 0x3Fu);
    if ((cp >= 0x370 && cp <= 0x4FF) || (cp >= 0x590 && cp <= 0x6FF)) ++count;
  }
  return count >= 2;
}

}  // namespace

size_t english_word_count() { return word_list().words.size(); }

bool is_known_word(std::string_view word) {
  if (word_list().words.empty() || in_list(word)) return true;
  for (std::string_view suffix : {"s", "es", "ed", "ing", "ly", "er", "ers"}) {
    if (!word.ends_with(suffix)) continue;
    const std::string_view stem = word.substr(0, word.size() - suffix.size());
    if (stem.size() < 2) continue;
    if (suffix == "es" && stem.ends_with('y')) continue;
    if (in_list(stem) || in_list(std::string(stem) + "e")) return true;
  }
  return false;
}

bool looks_garbled(std::string_view input) {
  const std::vector<std::string_view> raw = blank_separated_words(input);
  std::vector<std::string> function_seen;
  for (std::string_view w : raw) {
    const std::string span = letter_span(w);
    if (one_of(span, kFunctionWords) &&
        std::find(function_seen.begin(), function_seen.end(), span) == function_seen.end())
      function_seen.push_back(span);
  }
  const bool prose = function_seen.size() >= 2;

  const std::string_view trimmed = text::trim(input);
  if (trimmed.ends_with(':') || trimmed.ends_with(',') || trimmed.ends_with('(')) return true;
  if (std::count(input.begin(), input.end(), '(') > std::count(input.begin(), input.end(), ')')) return true;

  int score = 0;
  int short_unknown = 0;
  int counted = 0;
  int unknown = 0;
  std::string previous;
  int repeats = 1;
  for (std::string_view original : raw) {
    const std::string_view w = trim_marks(original);
    if (w.empty()) continue;
    const std::string lower = text::ascii_lower(w);
    const bool has_alnum = std::any_of(lower.begin(), lower.end(), [](char c) {
      return is_ascii_letter(c) || is_digit(c) || static_cast<unsigned char>(c) >= 0x80;
    });
    if (has_alnum && lower == previous) {
      if (++repeats >= 3) return true;
    } else {
      repeats = 1;
    }
    previous = lower;

    if (w.find("\uFFFD") != std::string_view::npos) {
      score += 2;
      continue;
    }
    const auto ascii_letters = std::count_if(w.begin(), w.end(), is_ascii_letter);
    size_t other_script = 0;
    if (ascii_letters >= 2 && has_other_script(w, other_script)) {
      score += 3;
      continue;
    }
    if (w.find('.') != std::string_view::npos && w.ends_with("'s")) {
      score += 1;
      continue;
    }
    const bool letters_and_apostrophes =
        std::all_of(w.begin(), w.end(), [](char c) { return is_ascii_letter(c) || c == '\''; });
    if (!letters_and_apostrophes) {
      const bool only_alnum =
          std::all_of(w.begin(), w.end(), [](char c) { return is_ascii_letter(c) || is_digit(c); });
      bool digit_then_letter = false;
      for (size_t i = 0; i < w.size() && !digit_then_letter; ++i)
        if (is_digit(w[i]))
          digit_then_letter = std::any_of(w.begin() + static_cast<long>(i) + 1, w.end(), is_ascii_letter);
      if (only_alnum && !w.starts_with("0x") && digit_then_letter) {
        int switches = 0;
        for (size_t i = 1; i < w.size(); ++i)
          if (is_digit(w[i]) != is_digit(w[i - 1])) ++switches;
        if (switches > 1) score += 2;
      }
      continue;
    }
    std::string_view v = w;
    if (v.ends_with("'s")) v.remove_suffix(2);
    while (!v.empty() && v.front() == '\'') v.remove_prefix(1);
    while (!v.empty() && v.back() == '\'') v.remove_suffix(1);
    if (v.size() == 2 || v.size() == 3) {
      const bool lower_only = std::all_of(v.begin(), v.end(), [](char c) { return c >= 'a' && c <= 'z'; });
      if (prose && lower_only && !one_of(v, kShortWords) && !is_known_word(v) && short_unknown < 2) {
        ++short_unknown;
        score += 1;
      }
      continue;
    }
    if (v.size() < 4 || !std::all_of(v.begin(), v.end(), is_ascii_letter)) continue;
    for (size_t i = 0; i + 5 < v.size(); ++i)
      if (std::all_of(v.begin() + static_cast<long>(i), v.begin() + static_cast<long>(i) + 6,
                      [&](char c) { return c == v[i]; })) {
        score += 2;
        break;
      }
    if (!prose) continue;
    if (v.size() > 15) {
      score += 2;
      continue;
    }
    if (std::any_of(v.begin() + 1, v.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) continue;
    ++counted;
    if (!is_known_word(text::ascii_lower(v))) ++unknown;
  }
  if (counted >= 5 && unknown >= 2)
    score += 5 * unknown >= 3 * counted ? 3 : 2;
  else if (counted >= 4 && unknown >= 1)
    score += 2;
  if (!prose) return score > 2;

  std::vector<std::string> words;
  // The lowered text is named: the words are views into it.
  const std::string lower = text::ascii_lower(input);
  for (std::string_view w : blank_separated_words(lower)) {
    const std::string_view t = trim_marks(w);
    if (!t.empty()) words.emplace_back(t);
  }
  for (size_t i = 0; i < words.size(); ++i) {
    if (!one_of(words[i], kModals)) continue;
    bool doubled = false;
    for (size_t j = i + 1; j < words.size() && j <= i + 3; ++j)
      if (words[j] == words[i]) doubled = true;
    if (doubled) {
      score += 2;
      break;
    }
  }
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    if (words[i] != "the" && words[i] != "a" && words[i] != "an") continue;
    const std::string& next = words[i + 1];
    if (next.size() >= 6 && std::all_of(next.begin(), next.end(), is_ascii_letter) && !is_known_word(next)) {
      score += 1;
      break;
    }
  }
  if (!words.empty() && one_of(words.back(), kDangling)) score += 1;
  for (size_t i = 0; i + 2 < words.size(); ++i) {
    if (one_of(words[i], kInfinitiveVerbs) && words[i + 1] == "to" && words[i + 2].size() > 4 &&
        words[i + 2].ends_with("ing")) {
      score += 2;
      break;
    }
  }
  return score > 2;
}

}  // namespace sivo::operator_
