// Comparing answers with earlier text.
#include "chat/reply/compare_text.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <set>
#include <vector>

#include "core/text.h"
#include "core/text_scan.h"

namespace sivo::chat {
namespace {

bool is_alnum_cp(char32_t c) { return u_isalnum(static_cast<UChar32>(c)) != 0; }
bool is_space_cp(char32_t c) { return text::is_unicode_space(c); }

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The code point that ends just before byte `end` (0 at the start).
char32_t code_point_before(std::string_view s, size_t end) {
  if (end == 0) return 0;
  size_t start = end - 1;
  while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4) --start;
  const auto chars = text::decode_chars(s.substr(start, end - start));
  return chars.empty() ? 0 : chars.back().cp;
}

char32_t code_point_at(std::string_view s, size_t at) {
  if (at >= s.size()) return 0;
  const auto chars = text::decode_chars(s.substr(at, std::min<size_t>(4, s.size() - at)));
  return chars.empty() ? 0 : chars.front().cp;
}

std::string join_words(const std::vector<std::string_view>& words) {
  std::string out;
  for (std::string_view w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

}  // namespace

bool is_alphanumeric_char(char32_t c) { return is_alnum_cp(c); }
bool is_alphabetic_char(char32_t c) { return u_isalpha(static_cast<UChar32>(c)) != 0; }

bool is_unspaced_script(char32_t c) {
  struct Range {
    char32_t lo, hi;
  };
  static constexpr Range kRanges[] = {{0x0E01, 0x0E4E}, {0x0E81, 0x0ECD}, {0x0F40, 0x0FBC}, {0x1000, 0x109F},
                                      {0x1780, 0x17D3}, {0x2E80, 0x2EFF}, {0x3005, 0x3007}, {0x3040, 0x30FF},
                                      {0x31F0, 0x31FF}, {0x3400, 0x4DBF}, {0x4E00, 0x9FFF}, {0xF900, 0xFAFF},
                                      {0xFF66, 0xFF9D}, {0x20000, 0x2FA1F}};
  for (const auto& r : kRanges)
    if (c >= r.lo && c <= r.hi) return true;
  return false;
}

bool has_unspaced_script(std::string_view text) {
  for (const auto& c : text::decode_chars(text))
    if (is_unspaced_script(c.cp)) return true;
  return false;
}

size_t count_words(std::string_view text) {
  size_t words = 0;
  for (std::string_view word : text::split_whitespace(text)) {
    size_t spaced_run = 0;  // characters of spaced scripts since the last unspaced one
    for (const auto& c : text::decode_chars(word)) {
      if (is_unspaced_script(c.cp)) {
        if (spaced_run > 0) ++words;
        spaced_run = 0;
        ++words;
      } else {
        ++spaced_run;
      }
    }
    if (spaced_run > 0) ++words;
  }
  return words;
}

std::string normalize_for_compare(std::string_view text) {
  const std::string lower = text::to_lower(text);
  std::string spaced;
  spaced.reserve(lower.size());
  for (const auto& c : text::decode_chars(lower)) {
    if (is_alnum_cp(c.cp) || is_space_cp(c.cp))
      spaced.append(lower, c.offset, c.size);
    else
      spaced += ' ';
  }
  return join_words(text::split_whitespace(spaced));
}

std::string strip_to_words(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  for (const auto& c : text::decode_chars(text)) {
    if (is_alnum_cp(c.cp) || is_space_cp(c.cp)) kept.append(text, c.offset, c.size);
  }
  return text::ascii_lower(join_words(text::split_whitespace(kept)));
}

std::vector<std::string> comparison_units(std::string_view text) {
  const std::string norm = normalize_for_compare(text);
  std::vector<std::string> tokens;
  std::string word;
  size_t word_chars = 0;
  std::vector<std::string> run;  // characters of the current unspaced run
  const auto end_word = [&] {
    if (word_chars >= 3) tokens.push_back(word);
    word.clear();
    word_chars = 0;
  };
  const auto end_run = [&] {
    if (run.size() == 1) tokens.push_back(run[0]);
    for (size_t i = 0; i + 1 < run.size(); ++i) tokens.push_back(run[i] + run[i + 1]);
    run.clear();
  };
  for (const auto& c : text::decode_chars(norm)) {
    const std::string_view bytes(norm.data() + c.offset, c.size);
    if (is_unspaced_script(c.cp)) {
      end_word();
      run.emplace_back(bytes);
    } else if (is_space_cp(c.cp)) {
      end_word();
      end_run();
    } else {
      end_run();
      word += bytes;
      ++word_chars;
    }
  }
  end_word();
  end_run();
  return tokens;
}

double text_overlap_similarity(std::string_view a, std::string_view b) {
  const auto ta = comparison_units(a);
  const auto tb = comparison_units(b);
  if (ta.empty() || tb.empty()) return 0.0;
  const std::set<std::string> sa(ta.begin(), ta.end());
  const std::set<std::string> sb(tb.begin(), tb.end());
  size_t shared = 0;
  for (const auto& t : sa) shared += sb.count(t);
  return static_cast<double>(shared) / static_cast<double>(std::min(sa.size(), sb.size()));
}

bool contains_phrase(std::string_view text, std::string_view phrase) {
  if (phrase.empty()) return false;
  const bool open_start = !is_ascii_alnum(phrase.front()) && static_cast<unsigned char>(phrase.front()) < 0x80;
  const bool open_end = !is_ascii_alnum(phrase.back()) && static_cast<unsigned char>(phrase.back()) < 0x80;
  for (size_t at = text.find(phrase); at != std::string_view::npos; at = text.find(phrase, at + 1)) {
    const size_t end = at + phrase.size();
    const bool start_ok = open_start || !is_alnum_cp(code_point_before(text, at));
    const bool end_ok = open_end || !is_alnum_cp(code_point_at(text, end));
    if (start_ok && end_ok) return true;
  }
  return false;
}

bool contains_any_phrase(std::string_view text, std::span<const std::string_view> phrases) {
  return std::any_of(phrases.begin(), phrases.end(), [&](std::string_view p) { return contains_phrase(text, p); });
}

bool refuses_chat_context(std::string_view answer) {
  // The speaker's own claim: "I" with a way of saying it cannot get at something, then what it
  // says it cannot get at. Someone else's lack of access ("you can't access ...") and a lack of
  // something the node does not give a model (the internet, live data) are not this claim.
  static constexpr std::string_view kCannot[] = {
      "i don't have access to",  "i do not have access to",   "i have no access to",
      "i can't access",          "i cannot access",           "i can not access",
      "i'm unable to access",    "i am unable to access",     "i'm not able to access",
      "i am not able to access", "i don't have the ability to access", "i do not have the ability to access",
      "i don't have",            "i do not have",             "i can't remember",
      "i cannot remember",       "i can't recall",            "i cannot recall",
      "i don't retain",          "i do not retain",           "i don't store",
      "i do not store",          "i don't keep",              "i do not keep",
      "i don't have the ability to remember", "i do not have the ability to remember"};
  static constexpr std::string_view kWhat[] = {
      "personal data",           "personal information",      "personal details",
      "any personal data",       "any personal information",  "your personal data",
      "your personal information", "your personal details",   "private data",
      "private information",     "information about individuals", "data about individuals",
      "your data",               "your information",          "my memory",
      "my internal memory",      "internal memory",           "memory of previous",
      "memory of past",          "memories of",               "previous conversations",
      "past conversations",      "earlier conversations",     "specific conversations",
      "prior conversations",     "information between conversations", "information from previous",
      "information from past",   "information about you",     "any information about you"};
  static constexpr std::string_view kJoining[] = {"or", "and", "share", "recall", "remember", "retrieve",
                                                  "store", "see", "view", "use", "any", "specific"};
  constexpr int kMostJoiningWords = 3;
  static constexpr std::string_view kWhole[] = {"unless i'm using a local memory file",
                                                "unless i am using a local memory file"};
  std::string lower = text::ascii_lower(answer);
  // A typographic apostrophe (U+2019) reads as the plain one.
  for (size_t at = lower.find("\xE2\x80\x99"); at != std::string::npos; at = lower.find("\xE2\x80\x99", at))
    lower.replace(at, 3, "'");
  for (std::string_view p : kWhole)
    if (lower.find(p) != std::string::npos) return true;
  for (std::string_view cannot : kCannot)
    for (size_t at = lower.find(cannot); at != std::string::npos; at = lower.find(cannot, at + 1)) {
      if (at > 0 && is_alnum_cp(code_point_before(lower, at))) continue;
      std::string_view rest = std::string_view(lower).substr(at + cannot.size());
      // A few joining words may come between: "access or share personal information".
      for (int skipped = 0; skipped <= kMostJoiningWords; ++skipped) {
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        for (std::string_view what : kWhat)
          if (rest.starts_with(what) && !is_alnum_cp(code_point_at(rest, what.size()))) return true;
        const size_t word_end = std::min(rest.find(' '), rest.size());
        const std::string_view word = rest.substr(0, word_end);
        if (std::find(std::begin(kJoining), std::end(kJoining), word) == std::end(kJoining)) break;
        rest.remove_prefix(word_end);
      }
    }
  return false;
}

}  // namespace sivo::chat
