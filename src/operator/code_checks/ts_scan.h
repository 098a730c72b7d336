// The lexical primitives the TypeScript type-mismatch check reads source text with: string and
// comment skipping, bracket matching, top-level splitting, identifiers and line numbers. They know
// three quote characters, two comment forms and four bracket kinds; everything else is plain
// bytes, and positions are byte offsets. No syntax tree is built.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace sivo::operator_::code_checks::ts {

bool is_identifier_start(char c);
bool is_identifier_char(char c);

// Trims tab, line feed, vertical tab, form feed, carriage return, space and the UTF-8 no-break
// and line-separator spaces.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
// The text before the first ';' (wherever it stands), or all of it.
std::string_view cut_at_semicolon(std::string_view s);
// trim, cut at the first ';', trim.
std::string_view trim_cut(std::string_view s);

// The position of the closing quote of the literal opened at `pos`; an unterminated literal gives
// the text's last position (0 for an empty text).
size_t skip_string_literal(std::string_view text, size_t pos, char quote);
// When a string or comment starts at `pos`, the position after it (a line comment's line feed is
// consumed only when asked); otherwise nothing.
std::optional<size_t> skip_string_or_comment(std::string_view text, size_t pos, bool consume_line_feed);

// The word stands at `pos` with no identifier character right before or after it.
bool keyword_at(std::string_view text, size_t pos, std::string_view word);
// The first position at or after `pos` that is not tab, line feed, form feed, carriage return or
// space; the text length when none.
size_t skip_whitespace(std::string_view text, size_t pos);
// The identifier that starts at `pos` (no test of the byte before), with the position after it.
std::optional<std::pair<std::string_view, size_t>> identifier_at(std::string_view text, size_t pos);
bool is_identifier(std::string_view s);
std::optional<std::string_view> trimmed_identifier(std::string_view s);

std::optional<size_t> matching_brace(std::string_view text, size_t pos);
std::optional<size_t> matching_paren(std::string_view text, size_t pos);
std::optional<size_t> matching_bracket(std::string_view text, size_t pos);
// A '>' right after '=' (an arrow) closes nothing.
std::optional<size_t> matching_angle(std::string_view text, size_t pos);
// The position after an optional type-parameter list (whitespace skipped); nothing when its '<'
// has no match.
std::optional<size_t> skip_type_parameters(std::string_view text, size_t pos);

// The nesting of a scan: parentheses, brackets and braces, never below zero.
struct Nesting {
  int paren = 0, bracket = 0, brace = 0;
  bool top() const { return paren == 0 && bracket == 0 && brace == 0; }
  // Counts the byte when it is a bracket; true when it was one.
  bool count(char c);
};

// Walks the bytes from `begin` to `end` outside strings and comments, counting brackets, and calls
// `visit(i, next)` at each byte that is no bracket and stands at top level. `next` (the byte after
// `i` unless `visit` moves it) is where the walk goes on; the first value `visit` gives ends it.
template <class Visit>
auto visit_top_level(std::string_view text, size_t begin, size_t end, Visit visit)
    -> decltype(visit(size_t{}, std::declval<size_t&>())) {
  Nesting nesting;
  size_t i = begin;
  while (i < end) {
    if (auto after = skip_string_or_comment(text, i, true)) {
      i = *after;
      continue;
    }
    size_t next = i + 1;
    if (!nesting.count(text[i]) && nesting.top()) {
      if (auto found = visit(i, next)) return found;
    }
    i = next;
  }
  return {};
}

// 1-based: one plus the line feeds before the offset.
size_t line_number_at(std::string_view text, size_t offset);

struct Piece {
  size_t offset = 0;  // of the piece's first non-whitespace byte
  std::string_view text;
};
// The trimmed, non-empty pieces between delimiters met at top level, outside strings and comments.
std::vector<Piece> split_top_level(std::string_view text, std::string_view delimiters);
std::vector<std::string_view> split_top_level_pieces(std::string_view text, std::string_view delimiters);
// The first top-level occurrence of the byte outside strings and comments.
std::optional<size_t> find_top_level_char(std::string_view text, char byte);
// The identifier that ends just before `pos` (whitespace between allowed).
std::optional<std::string_view> previous_word(std::string_view text, size_t pos);
// The declarator after a top-level "const ", "let " or "var " (behind any "export "/"declare "),
// with its offset in the statement.
std::optional<std::pair<size_t, std::string_view>> find_variable_declaration(std::string_view statement);
// The expression without the parentheses that wrap all of it.
std::string_view strip_wrapping_parens(std::string_view expr);

}  // namespace sivo::operator_::code_checks::ts
