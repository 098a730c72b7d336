#include "chat/reply/year_spacing.h"

#include <algorithm>
#include <array>

#include "core/text.h"

namespace sivo::chat {
namespace {

constexpr std::array<std::string_view, 10> kTimeWords = {"since", "in",    "from",   "by",    "before",
                                                         "after", "until", "around", "circa", "through"};

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A year of exactly four digits, "19xx" or "20xx", starts at `at`.
bool year_at(std::string_view text, size_t at) {
  if (at + 4 > text.size()) return false;
  for (size_t i = at; i < at + 4; ++i)
    if (!is_digit(text[i])) return false;
  if (at + 4 < text.size() && is_digit(text[at + 4])) return false;
  return (text[at] == '1' && text[at + 1] == '9') || (text[at] == '2' && text[at + 1] == '0');
}

}  // namespace

std::string space_years_after_words(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  size_t word_start = 0;  // where the run of letters before the current position began
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (is_letter(c)) {
      if (i == 0 || !is_letter(text[i - 1])) word_start = i;
    } else if (i > 0 && is_letter(text[i - 1]) && year_at(text, i)) {
      // The word must stand on its own: nothing word-like right before it.
      const bool alone = word_start == 0 || !is_digit(text[word_start - 1]);
      const std::string word = text::ascii_lower(text.substr(word_start, i - word_start));
      if (alone && std::find(kTimeWords.begin(), kTimeWords.end(), word) != kTimeWords.end()) out += ' ';
    }
    out += c;
  }
  return out;
}

}  // namespace sivo::chat
