// Counting a draft against countable limits.
#include "chat/turn/countable_check.h"

#include <fmt/format.h>

#include "chat/reply/compare_text.h"
#include "core/text.h"
#include "core/text_scan.h"

namespace sivo::chat {
namespace {

size_t count_occurrences(std::string_view text, std::string_view target) {
  if (target.empty()) return 0;
  size_t n = 0;
  for (size_t at = text.find(target); at != std::string_view::npos; at = text.find(target, at + target.size())) ++n;
  return n;
}

bool is_word_char(char32_t c) { return c == '\'' || is_alphanumeric_char(c); }

size_t count_word(std::string_view lower, std::string_view target) {
  size_t n = 0;
  std::string word;
  const auto end_word = [&] {
    std::string_view w = word;
    while (!w.empty() && w.front() == '\'') w.remove_prefix(1);
    while (!w.empty() && w.back() == '\'') w.remove_suffix(1);
    if (!w.empty() && w == target) ++n;
    word.clear();
  };
  for (const auto& c : text::decode_chars(lower)) {
    if (is_word_char(c.cp))
      word.append(lower, c.offset, c.size);
    else
      end_word();
  }
  end_word();
  return n;
}

size_t count_letters(std::string_view lower) {
  size_t n = 0;
  for (const auto& c : text::decode_chars(lower))
    if (is_alphabetic_char(c.cp)) ++n;
  return n;
}

size_t count_sentences(std::string_view draft) {
  size_t n = 0;
  size_t start = 0;
  const auto piece_counts = [&](std::string_view piece) {
    for (const auto& c : text::decode_chars(piece))
      if (is_alphanumeric_char(c.cp)) return true;
    return false;
  };
  for (size_t i = 0; i < draft.size(); ++i) {
    if (draft[i] != '.' && draft[i] != '!' && draft[i] != '?') continue;
    if (piece_counts(draft.substr(start, i + 1 - start))) ++n;
    start = i + 1;
  }
  if (start < draft.size() && piece_counts(draft.substr(start))) ++n;
  return n;
}

bool is_item_line(std::string_view line) {
  line = text::trim_start(line);
  for (std::string_view mark : {"- ", "* ", "+ ", "\xE2\x80\x93 ", "\xE2\x80\x94 ", "\xE2\x80\xA2 ", "\xC2\xB7 ",
                                "\xE2\x96\xAA ", "\xE2\x97\xA6 "})
    if (line.starts_with(mark)) return true;
  size_t digits = 0;
  while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') ++digits;
  if (digits < 1 || digits > 3 || digits >= line.size()) return false;
  if (line[digits] != ')' && line[digits] != '.') return false;
  return digits + 1 == line.size() || line[digits + 1] == ' ';
}

size_t count_items(std::string_view draft) {
  size_t n = 0;
  for (std::string_view line : text::split_at_newlines(draft))
    if (is_item_line(line)) ++n;
  return n;
}

std::string times_text(size_t n) { return n == 1 ? std::string("once") : fmt::format("{} times", n); }

bool broken(const CountedLimit& limit, size_t count) {
  switch (limit.bound) {
    case CountedBound::at_most: return count > limit.count;
    case CountedBound::at_least: return count < limit.count;
    case CountedBound::exactly: return count != limit.count;
  }
  return false;
}

std::string limit_text(const CountedLimit& limit) {
  switch (limit.bound) {
    case CountedBound::at_most: return fmt::format("allowed: at most {}", limit.count);
    case CountedBound::at_least: return fmt::format("needed: at least {}", limit.count);
    case CountedBound::exactly: return fmt::format("required: exactly {}", limit.count);
  }
  return {};
}

std::optional<std::string> lower_target(const CountedLimit& limit) {
  if (!limit.target || limit.target->empty()) return std::nullopt;
  if (limit.unit == CountedUnit::sentences || limit.unit == CountedUnit::items) return std::nullopt;
  return text::to_lower(*limit.target);
}

}  // namespace

size_t count_for_limit(const CountedLimit& limit, std::string_view draft) {
  const std::string lower = text::to_lower(draft);
  const std::optional<std::string> target = lower_target(limit);
  switch (limit.unit) {
    case CountedUnit::letters: return target ? count_occurrences(lower, *target) : count_letters(lower);
    case CountedUnit::words:
      if (!target) return count_words(draft);
      if (has_unspaced_script(*target) || text::split_whitespace(*target).size() != 1 ||
          text::trim(*target).size() != target->size())
        return count_occurrences(lower, *target);
      return count_word(lower, *target);
    case CountedUnit::sentences: return count_sentences(draft);
    case CountedUnit::items: return count_items(draft);
  }
  return 0;
}

std::vector<std::string> count_constraint_violations(std::span<const CountedLimit> limits, std::string_view draft) {
  std::vector<std::string> out;
  for (const CountedLimit& limit : limits) {
    const size_t n = count_for_limit(limit, draft);
    if (!broken(limit, n)) continue;
    const std::optional<std::string> target = lower_target(limit);
    std::string has;
    switch (limit.unit) {
      case CountedUnit::letters:
        has = target ? fmt::format("uses the letter {} {}", *target, times_text(n)) : fmt::format("has {} letters", n);
        break;
      case CountedUnit::words:
        has = target ? fmt::format("uses the word '{}' {}", *target, times_text(n)) : fmt::format("has {} words", n);
        break;
      case CountedUnit::sentences: has = fmt::format("has {} sentences", n); break;
      case CountedUnit::items: has = fmt::format("has {} list items", n); break;
    }
    out.push_back(fmt::format("your draft {}; {}", has, limit_text(limit)));
  }
  return out;
}

}  // namespace sivo::chat
