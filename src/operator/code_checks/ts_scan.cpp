#include "operator/code_checks/ts_scan.h"

#include <algorithm>

namespace sivo::operator_::code_checks::ts {

namespace {

bool is_skippable_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// The Unicode white space beyond ASCII, as UTF-8: next line, no-break space, ogham space mark,
// the en quad to hair spaces, the line and paragraph separators, the narrow no-break, medium
// mathematical and ideographic spaces. The BOM is a format character, not white space.
constexpr std::string_view kWideSpaces[] = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80"};

// The length of the Unicode white space that starts at `pos` (0 when none).
size_t space_length_at(std::string_view s, size_t pos) {
  const auto c = static_cast<unsigned char>(s[pos]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  const std::string_view rest = s.substr(pos);
  for (const std::string_view wide : kWideSpaces)
    if (rest.starts_with(wide)) return wide.size();
  return 0;
}

size_t space_length_before(std::string_view s, size_t end) {
  const auto c = static_cast<unsigned char>(s[end - 1]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  const std::string_view head = s.substr(0, end);
  for (const std::string_view wide : kWideSpaces)
    if (head.ends_with(wide)) return wide.size();
  return 0;
}

std::optional<size_t> matching(std::string_view text, size_t pos, char open, char close, bool arrow_rule) {
  if (pos >= text.size() || text[pos] != open) return std::nullopt;
  int depth = 0;
  size_t i = pos;
  while (i < text.size()) {
    if (auto after = skip_string_or_comment(text, i, true)) {
      i = *after;
      continue;
    }
    const char c = text[i];
    if (c == open) {
      ++depth;
    } else if (c == close && !(arrow_rule && i > 0 && text[i - 1] == '=')) {
      if (depth < 2) return i;
      --depth;
    }
    ++i;
  }
  return std::nullopt;
}

}  // namespace

bool Nesting::count(char c) {
  static constexpr std::string_view kOpen = "([{", kClose = ")]}";
  int* const depths[] = {&paren, &bracket, &brace};
  if (const size_t k = kOpen.find(c); k != std::string_view::npos) {
    ++*depths[k];
    return true;
  }
  if (const size_t k = kClose.find(c); k != std::string_view::npos) {
    *depths[k] = std::max(0, *depths[k] - 1);
    return true;
  }
  return false;
}

bool is_identifier_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$';
}
bool is_identifier_char(char c) { return is_identifier_start(c) || (c >= '0' && c <= '9'); }

std::string_view trim_start(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const size_t n = space_length_at(s, i);
    if (n == 0) break;
    i += n;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  size_t end = s.size();
  while (end > 0) {
    const size_t n = space_length_before(s, end);
    if (n == 0) break;
    end -= n;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

std::string_view cut_at_semicolon(std::string_view s) {
  const size_t semi = s.find(';');
  return semi == std::string_view::npos ? s : s.substr(0, semi);
}

std::string_view trim_cut(std::string_view s) { return trim(cut_at_semicolon(trim(s))); }

size_t skip_string_literal(std::string_view text, size_t pos, char quote) {
  size_t i = pos + 1;
  while (i < text.size()) {
    if (text[i] == '\\') {
      i += 2;
      continue;
    }
    if (text[i] == quote) return i;
    ++i;
  }
  return text.empty() ? 0 : text.size() - 1;
}

std::optional<size_t> skip_string_or_comment(std::string_view text, size_t pos, bool consume_line_feed) {
  const char c = text[pos];
  if (c == '"' || c == '\'' || c == '`') return skip_string_literal(text, pos, c) + 1;
  if (c != '/' || pos + 1 >= text.size()) return std::nullopt;
  if (text[pos + 1] == '*') {
    const size_t end = text.find("*/", pos + 2);
    return end == std::string_view::npos ? text.size() : end + 2;
  }
  if (text[pos + 1] == '/') {
    const size_t line_feed = text.find('\n', pos + 2);
    if (line_feed == std::string_view::npos) return text.size();
    return consume_line_feed ? line_feed + 1 : line_feed;
  }
  return std::nullopt;
}

bool keyword_at(std::string_view text, size_t pos, std::string_view word) {
  if (pos > text.size() || !text.substr(pos).starts_with(word)) return false;
  if (pos > 0 && is_identifier_char(text[pos - 1])) return false;
  const size_t after = pos + word.size();
  return after >= text.size() || !is_identifier_char(text[after]);
}

size_t skip_whitespace(std::string_view text, size_t pos) {
  while (pos < text.size() && is_skippable_space(text[pos])) ++pos;
  return std::min(pos, text.size());
}

std::optional<std::pair<std::string_view, size_t>> identifier_at(std::string_view text, size_t pos) {
  if (pos >= text.size() || !is_identifier_start(text[pos])) return std::nullopt;
  size_t end = pos + 1;
  while (end < text.size() && is_identifier_char(text[end])) ++end;
  return std::pair{text.substr(pos, end - pos), end};
}

bool is_identifier(std::string_view s) {
  if (s.empty() || !is_identifier_start(s[0])) return false;
  return std::all_of(s.begin() + 1, s.end(), is_identifier_char);
}

std::optional<std::string_view> trimmed_identifier(std::string_view s) {
  const auto t = trim(s);
  if (is_identifier(t)) return t;
  return std::nullopt;
}

std::optional<size_t> matching_brace(std::string_view text, size_t pos) {
  return matching(text, pos, '{', '}', false);
}
std::optional<size_t> matching_paren(std::string_view text, size_t pos) {
  return matching(text, pos, '(', ')', false);
}
std::optional<size_t> matching_bracket(std::string_view text, size_t pos) {
  return matching(text, pos, '[', ']', false);
}
std::optional<size_t> matching_angle(std::string_view text, size_t pos) {
  return matching(text, pos, '<', '>', true);
}

std::optional<size_t> skip_type_parameters(std::string_view text, size_t pos) {
  pos = skip_whitespace(text, pos);
  if (pos >= text.size() || text[pos] != '<') return pos;
  const auto close = matching_angle(text, pos);
  if (!close) return std::nullopt;
  return skip_whitespace(text, *close + 1);
}

size_t line_number_at(std::string_view text, size_t offset) {
  const auto head = text.substr(0, std::min(offset, text.size()));
  return 1 + static_cast<size_t>(std::count(head.begin(), head.end(), '\n'));
}

std::vector<Piece> split_top_level(std::string_view text, std::string_view delimiters) {
  std::vector<Piece> pieces;
  auto keep = [&](size_t begin, size_t end) {
    const std::string_view raw = text.substr(begin, end - begin);
    const std::string_view lead_trimmed = trim_start(raw);
    const std::string_view piece = trim_end(lead_trimmed);
    if (!piece.empty()) pieces.push_back({begin + (raw.size() - lead_trimmed.size()), piece});
  };
  size_t begin = 0;
  visit_top_level(text, 0, text.size(), [&](size_t i, size_t&) -> std::optional<bool> {
    if (delimiters.find(text[i]) != std::string_view::npos) {
      keep(begin, i);
      begin = i + 1;
    }
    return std::nullopt;
  });
  keep(begin, text.size());
  return pieces;
}

std::vector<std::string_view> split_top_level_pieces(std::string_view text, std::string_view delimiters) {
  std::vector<std::string_view> out;
  for (const auto& piece : split_top_level(text, delimiters)) out.push_back(piece.text);
  return out;
}

std::optional<size_t> find_top_level_char(std::string_view text, char byte) {
  Nesting nesting;
  size_t i = 0;
  while (i < text.size()) {
    if (auto after = skip_string_or_comment(text, i, true)) {
      i = *after;
      continue;
    }
    const char c = text[i];
    if (c == byte && nesting.top()) return i;
    nesting.count(c);
    ++i;
  }
  return std::nullopt;
}

std::optional<std::string_view> previous_word(std::string_view text, size_t pos) {
  size_t end = std::min(pos, text.size());
  while (end > 0 && is_skippable_space(text[end - 1])) --end;
  if (end == 0 || !is_identifier_char(text[end - 1])) return std::nullopt;
  size_t begin = end;
  while (begin > 0 && is_identifier_char(text[begin - 1])) --begin;
  return text.substr(begin, end - begin);
}

std::optional<std::pair<size_t, std::string_view>> find_variable_declaration(std::string_view statement) {
  Nesting nesting;
  size_t i = 0;
  while (i < statement.size()) {
    if (auto after = skip_string_or_comment(statement, i, false)) {
      i = *after;
      continue;
    }
    if (nesting.count(statement[i])) {
      ++i;
      continue;
    }
    if (nesting.top()) {
      std::string_view rest = trim_start(statement.substr(i));
      for (bool stripped = true; stripped;) {
        stripped = false;
        for (const std::string_view prefix : {"export ", "declare "}) {
          if (rest.starts_with(prefix)) {
            rest = trim_start(rest.substr(prefix.size()));
            stripped = true;
          }
        }
      }
      for (const std::string_view keyword : {"const ", "let ", "var "}) {
        if (rest.starts_with(keyword)) {
          const std::string_view declarator = trim_start(rest.substr(keyword.size()));
          return std::pair{statement.size() - declarator.size(), declarator};
        }
      }
    }
    ++i;
  }
  return std::nullopt;
}

std::string_view strip_wrapping_parens(std::string_view expr) {
  while (true) {
    expr = trim(cut_at_semicolon(trim(expr)));
    if (!expr.starts_with('(')) return expr;
    const auto close = matching_paren(expr, 0);
    if (!close || !trim(expr.substr(*close + 1)).empty()) return expr;
    expr = expr.substr(1, *close - 1);
  }
}

}  // namespace sivo::operator_::code_checks::ts
