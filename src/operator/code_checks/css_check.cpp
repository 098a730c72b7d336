#include "operator/code_checks/css_check.h"

#include <expected>
#include <vector>

#include "core/text.h"
#include "operator/code_checks/check_report.h"
#include "operator/code_checks/css_tokenizer.h"

namespace sivo::operator_::code_checks {
namespace {

struct Position {
  uint32_t line = 1, column = 1;
};

std::string at_text(Position p) {
  return "line " + std::to_string(p.line) + ", column " + std::to_string(p.column);
}

char partner_of(char closer) { return closer == ')' ? '(' : closer == ']' ? '[' : '{'; }

// Balance of brackets, strings and comments, character by character. A string runs over line
// breaks to its own quote: what matters here is where it closes, not how a browser recovers.
std::optional<std::string> structure_problem(std::string_view s) {
  struct Open {
    char c;
    Position at;
  };
  std::vector<Open> stack;
  Position here;
  bool in_string = false;
  Open string_open{'"', {}};
  std::optional<Position> comment_open;
  bool escaped = false;
  bool escaped_outside = false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const Position at = here;
    if (c == '\n' || (c == '\r' && (i + 1 >= s.size() || s[i + 1] != '\n')) || c == '\f') {
      ++here.line;
      here.column = 1;
    } else if (c != '\r' && (static_cast<unsigned char>(c) & 0xC0) != 0x80) {
      ++here.column;
    }
    if (escaped_outside) {
      escaped_outside = false;
      continue;
    }
    if (comment_open) {
      if (c == '*' && i + 1 < s.size() && s[i + 1] == '/') {
        comment_open.reset();
        ++i;
        ++here.column;
      }
      continue;
    }
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == string_open.c) {
        in_string = false;
      }
      continue;
    }
    if (c == '\\') {
      // An escaped character (the brackets of .w-\[10px\], the parenthesis of url(a\)b)) belongs to
      // a name or URL, never to the bracket balance.
      escaped_outside = true;
      continue;
    }
    if (c == '"' || c == '\'') {
      string_open = Open{c, at};
      in_string = true;
    } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
      comment_open = at;
      ++i;
      ++here.column;
    } else if (c == '(' || c == '[' || c == '{') {
      stack.push_back({c, at});
    } else if (c == ')' || c == ']' || c == '}') {
      if (stack.empty()) return "unexpected closing `" + std::string(1, c) + "` at " + at_text(at);
      const Open opener = stack.back();
      stack.pop_back();
      if (opener.c != partner_of(c)) {
        return "mismatched `" + std::string(1, opener.c) + "` opened at " + at_text(opener.at) + " and `" +
               std::string(1, c) + "` at " + at_text(at);
      }
    }
  }
  if (in_string) {
    return "unterminated string `" + std::string(1, string_open.c) + "` opened at " + at_text(string_open.at);
  }
  if (comment_open) return "unterminated comment opened at " + at_text(*comment_open);
  if (!stack.empty()) {
    return "unclosed `" + std::string(1, stack.back().c) + "` opened at " + at_text(stack.back().at);
  }
  return std::nullopt;
}

struct RuleError {
  std::string text;
  uint32_t line = 1, column = 1;
  size_t stop = 0;  // byte offset where reading stopped
};

bool is_blank(CssTokenKind k) { return k == CssTokenKind::whitespace || k == CssTokenKind::comment; }
bool opens_block(CssTokenKind k) {
  return k == CssTokenKind::function || k == CssTokenKind::open_paren || k == CssTokenKind::open_square ||
         k == CssTokenKind::open_curly;
}
bool closes_block(CssTokenKind k) {
  return k == CssTokenKind::close_paren || k == CssTokenKind::close_square || k == CssTokenKind::close_curly;
}

// The rules of the sheet, read as the CSS syntax reads a style sheet, with nesting inside blocks.
class RulePass {
 public:
  explicit RulePass(std::string_view sheet) : s_(sheet), t_(tokenize_css(sheet)) {}

  std::optional<RuleError> run() {
    size_t i = 0;
    while (i < t_.size()) {
      const auto kind = t_[i].kind;
      if (is_blank(kind) || kind == CssTokenKind::cdo || kind == CssTokenKind::cdc) {
        ++i;
        continue;
      }
      if (kind == CssTokenKind::at_keyword && i == 0 && text::ascii_lower(t_[i].value) == "charset") {
        i = find_at_level(i + 1, t_.size(), CssTokenKind::semicolon).value_or(t_.size()) + 1;
        continue;
      }
      auto result = kind == CssTokenKind::at_keyword ? at_rule(i, t_.size()) : qualified_rule(i, t_.size());
      if (!result) return std::move(result.error());
      i = *result;
    }
    return std::nullopt;
  }

  const std::vector<CssToken>& tokens() const { return t_; }

 private:
  using Step = std::expected<size_t, RuleError>;

  RuleError error_at(const CssToken& token, std::string message, size_t stop) const {
    return RuleError{std::move(message), token.line, token.column, stop};
  }

  // The index of the block's closing token for the opener at `open`, or `end` when it has none.
  size_t matching_close(size_t open, size_t end) const {
    int depth = 0;
    for (size_t i = open; i < end; ++i) {
      if (opens_block(t_[i].kind)) ++depth;
      if (closes_block(t_[i].kind) && --depth == 0) return i;
    }
    return end;
  }

  // The first token of `kind` at the nesting level of `from`, before `end`.
  std::optional<size_t> find_at_level(size_t from, size_t end, CssTokenKind kind) const {
    for (size_t i = from; i < end; ++i) {
      if (t_[i].kind == kind) return i;
      if (opens_block(t_[i].kind)) i = matching_close(i, end);
    }
    return std::nullopt;
  }

  // A bad URL, a bad string or a stray closing bracket anywhere in [from, end); sets `content`
  // when anything other than white space and comments is there.
  std::optional<RuleError> value_scan(size_t from, size_t end, bool& content) const {
    int depth = 0;
    for (size_t i = from; i < end; ++i) {
      const auto& token = t_[i];
      if (is_blank(token.kind)) continue;
      content = true;
      if (opens_block(token.kind)) ++depth;
      const bool stray = closes_block(token.kind) && depth-- == 0;
      if (token.kind == CssTokenKind::bad_url || token.kind == CssTokenKind::bad_string || stray) {
        if (stray) depth = 0;
        return error_at(token, "invalid CSS token: " + render_css_token(token, s_), token.end);
      }
    }
    return std::nullopt;
  }

  // A selector, then a block read as a declaration list.
  Step qualified_rule(size_t i, size_t end) {
    const auto open = find_at_level(i, end, CssTokenKind::open_curly);
    if (!open) {
      const auto& last = t_[end - 1];
      return std::unexpected(error_at(last, "unexpected end of input: a rule needs a `{` block", last.end));
    }
    bool content = false;
    if (auto bad = value_scan(i, *open, content)) return std::unexpected(std::move(*bad));
    if (!content) {
      return std::unexpected(error_at(t_[*open], "CSS rule is missing a selector", t_[*open].end));
    }
    const size_t close = matching_close(*open, end);
    if (auto bad = declaration_list(*open + 1, close)) return std::unexpected(std::move(*bad));
    return close + 1;
  }

  // Any at-rule: its prelude, then a semicolon or a block read as a declaration list.
  Step at_rule(size_t i, size_t end) {
    size_t stop = i + 1;
    while (stop < end && t_[stop].kind != CssTokenKind::semicolon &&
           t_[stop].kind != CssTokenKind::open_curly) {
      if (opens_block(t_[stop].kind)) stop = matching_close(stop, end);
      ++stop;
    }
    bool content = false;
    if (auto bad = value_scan(i + 1, std::min(stop, end), content)) return std::unexpected(std::move(*bad));
    if (stop < end && t_[stop].kind == CssTokenKind::open_curly) {
      const size_t close = matching_close(stop, end);
      if (auto bad = declaration_list(stop + 1, close)) return std::unexpected(std::move(*bad));
      return close + 1;
    }
    return stop + 1;
  }

  // Declarations, nested at-rules and nested rules between a block's braces.
  std::optional<RuleError> declaration_list(size_t from, size_t end) {
    size_t i = from;
    while (i < end) {
      const auto& token = t_[i];
      if (is_blank(token.kind) || token.kind == CssTokenKind::semicolon) {
        ++i;
        continue;
      }
      if (token.kind == CssTokenKind::at_keyword) {
        auto next = at_rule(i, end);
        if (!next) return std::move(next.error());
        i = *next;
        continue;
      }
      const auto semicolon = find_at_level(i, end, CssTokenKind::semicolon);
      const auto brace = find_at_level(i, end, CssTokenKind::open_curly);
      const bool custom_property = token.kind == CssTokenKind::ident && token.value.starts_with("--");
      const bool nested_rule = !custom_property && brace && (!semicolon || *brace < *semicolon);
      if (nested_rule) {
        auto next = qualified_rule(i, end);
        if (!next) return std::move(next.error());
        i = *next;
        continue;
      }
      const size_t decl_end = semicolon.value_or(end);
      if (auto bad = declaration(i, decl_end)) return bad;
      i = decl_end + 1;
    }
    return std::nullopt;
  }

  std::optional<RuleError> declaration(size_t i, size_t end) {
    const auto& first = t_[i];
    const size_t last_byte = t_[end - 1].end;
    if (first.kind == CssTokenKind::colon) {
      return error_at(first, "CSS declaration has an empty property name", last_byte);
    }
    if (first.kind != CssTokenKind::ident) {
      return error_at(first,
                      "unexpected " + render_css_token(first, s_) + " where a declaration or rule belongs",
                      first.end);
    }
    size_t j = i + 1;
    while (j < end && is_blank(t_[j].kind)) ++j;
    if (j >= end || t_[j].kind != CssTokenKind::colon) {
      const auto& at = j < end ? t_[j] : first;
      return error_at(at, "expected `:` after the property name `" + first.value + "`", at.end);
    }
    bool content = false;
    if (auto bad = value_scan(j + 1, end, content)) return bad;
    if (!content) return error_at(first, "CSS property `" + first.value + "` has no value", last_byte);
    const size_t value_begin = t_[j].end;
    const std::string_view value = s_.substr(value_begin, last_byte - value_begin);
    if (auto message = check_css_property_keyword(first.value, value)) {
      size_t k = j + 1;
      while (k < end && is_blank(t_[k].kind)) ++k;
      return error_at(t_[k], std::move(*message), last_byte);
    }
    return std::nullopt;
  }

  std::string_view s_;
  std::vector<CssToken> t_;
};

// The text of the top-level rule that holds `stop`, from its start to `stop`: trimmed, its first
// line, at most 120 characters.
std::string failing_rule_snippet(std::string_view sheet, const std::vector<CssToken>& tokens, size_t stop) {
  size_t start = 0;
  int depth = 0;
  bool in_rule = false;
  for (const auto& token : tokens) {
    if (token.begin >= stop) break;
    if (depth == 0 && !in_rule && !is_blank(token.kind) && token.kind != CssTokenKind::cdo &&
        token.kind != CssTokenKind::cdc) {
      start = token.begin;
      in_rule = true;
    }
    if (opens_block(token.kind)) ++depth;
    if (closes_block(token.kind) && depth > 0 && --depth == 0 && token.kind == CssTokenKind::close_curly) {
      in_rule = false;
    }
    if (depth == 0 && token.kind == CssTokenKind::semicolon) in_rule = false;
  }
  const std::string_view piece = text::trim(sheet.substr(start, std::min(stop, sheet.size()) - start));
  const auto lines = text::split_lines(piece);
  if (lines.empty()) return "";
  return text::utf8_prefix_chars(text::trim(lines.front()), 120);
}

}  // namespace

std::optional<std::string> first_css_problem(std::string_view sheet) {
  if (auto problem = structure_problem(sheet)) return problem;
  RulePass pass(sheet);
  const auto error = pass.run();
  if (!error) return std::nullopt;
  std::string out =
      error->text + " at line " + std::to_string(error->line) + ", column " + std::to_string(error->column);
  const std::string snippet = failing_rule_snippet(sheet, pass.tokens(), error->stop);
  if (!snippet.empty()) out += " near `" + snippet + "`";
  return out;
}

std::string css_structure_report(std::string_view sheet) {
  const auto problem = first_css_problem(sheet);
  if (!problem) return std::string(kCssCheckTag) + " ✓ CSS structure OK. Proceed.";
  return std::string(kCssCheckTag) + " ✗ CSS SYNTAX ERROR — fix before proceeding:\n" + *problem +
         "\nYou MUST fix the CSS syntax error above.";
}

std::string run_auto_css_structure_check(const std::filesystem::path& path) {
  std::string error;
  const auto bytes = read_check_file(path, error);
  if (!bytes) return std::string(kCssCheckTag) + " ERROR: could not read " + path.string() + ": " + error;
  if (!text::is_valid_utf8(*bytes)) {
    return std::string(kCssCheckTag) + " ERROR: could not read " + path.string() +
           ": stream did not contain valid UTF-8";
  }
  return css_structure_report(*bytes);
}

}  // namespace sivo::operator_::code_checks
