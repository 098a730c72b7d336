#include "operator/verify/duplicate_declarations.h"

#include <algorithm>
#include <set>

#include "core/text.h"
#include "operator/verify/web_normalize.h"

namespace sivo::operator_::verify {

namespace {

using std::string_view;
constexpr size_t npos = string_view::npos;

bool ident_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '$' || c == '_'; }
bool ident_char(char c) { return ident_start(c) || (c >= '0' && c <= '9'); }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_quote(char c) { return c == '"' || c == '\'' || c == '`'; }

size_t after_line(string_view s, size_t i) {
  const size_t nl = s.find('\n', i);
  return nl == npos ? s.size() : nl + 1;
}
size_t after_block_comment(string_view s, size_t i) {
  const size_t end = s.find("*/", i + 2);
  return end == npos ? s.size() : end + 2;
}

size_t skip_spaces_and_comments(string_view s, size_t i) {
  while (i < s.size()) {
    if (is_space(s[i])) {
      ++i;
    } else if (s.substr(i, 2) == "//") {
      i = after_line(s, i);
    } else if (s.substr(i, 2) == "/*") {
      i = after_block_comment(s, i);
    } else {
      break;
    }
  }
  return i;
}

// `i` holds a quote character: the position after its closing quote, or the end.
size_t skip_quoted_text(string_view s, size_t i) {
  const char quote = s[i];
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == quote) {
      return i + 1;
    }
  }
  return s.size();
}

// When a quoted text or a comment starts at `i`: the position after it.
std::optional<size_t> after_quote_or_comment(string_view s, size_t i) {
  if (is_quote(s[i])) return skip_quoted_text(s, i);
  if (s.substr(i, 2) == "//") return after_line(s, i);
  if (s.substr(i, 2) == "/*") return after_block_comment(s, i);
  return std::nullopt;
}

bool keyword_at_boundary(string_view s, size_t i, string_view keyword) {
  if (s.substr(i, keyword.size()) != keyword) return false;
  const size_t after = i + keyword.size();
  if (after < s.size() && ident_char(s[after])) return false;
  return i == 0 || !ident_char(s[i - 1]);
}

std::optional<std::pair<std::string, size_t>> read_identifier(string_view s, size_t i) {
  if (i >= s.size() || !ident_start(s[i])) return std::nullopt;
  size_t end = i;
  while (end < s.size() && ident_char(s[end])) ++end;
  return std::pair{std::string(s.substr(i, end - i)), end};
}

// The position after the statement starting at `i`: a line feed or ";" outside brackets ends it.
// A line comment ends a statement too, with its line feed.
size_t statement_end_at(string_view s, size_t i) {
  int depth = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (is_quote(c)) {
      i = skip_quoted_text(s, i);
    } else if (s.substr(i, 2) == "//") {
      i = after_line(s, i);
      if (depth < 1) return i;
    } else if (s.substr(i, 2) == "/*") {
      i = after_block_comment(s, i);
    } else if (c == '(' || c == '[' || c == '{') {
      ++depth;
      ++i;
    } else if (c == ')' || c == ']' || c == '}') {
      --depth;
      ++i;
    } else if ((c == '\n' || c == ';') && depth < 1) {
      return i + 1;
    } else {
      ++i;
    }
  }
  return s.size();
}

std::optional<size_t> matching_brace_end(string_view s, size_t i) {
  int depth = 0;
  while (i < s.size()) {
    if (const auto after = after_quote_or_comment(s, i)) {
      i = *after;
      continue;
    }
    const char c = s[i];
    if (c == '{') ++depth;
    if (c == '}' && --depth == 0) return i + 1;
    ++i;
  }
  return std::nullopt;
}

size_t advance_scan_token(string_view s, size_t i, int& depth) {
  if (const auto after = after_quote_or_comment(s, i)) return *after;
  const char c = s[i];
  if (c == '{') ++depth;
  if (c == '}') depth = std::max(0, depth - 1);
  return i + 1;
}

// One top-level declaration: the names it declares and its byte range in the script.
struct Declaration {
  std::vector<std::string> names;
  bool variable = false;  // a variable statement (else a function or a class: one name)
  size_t start = 0, end = 0;
};

std::optional<Declaration> scan_named_block(string_view s, size_t i, string_view keyword) {
  if (!keyword_at_boundary(s, i, keyword)) return std::nullopt;
  size_t j = i + keyword.size();
  while (j < s.size() && is_space(s[j])) ++j;
  auto name = read_identifier(s, j);
  if (!name) return std::nullopt;
  const size_t brace = s.find('{', name->second);
  if (brace == npos) return std::nullopt;
  const size_t end = matching_brace_end(s, brace).value_or(statement_end_at(s, i));
  return Declaration{.names = {name->first}, .start = i, .end = end};
}

// The position of the next comma at nesting level 0 in [i, end), or none.
std::optional<size_t> next_top_comma(string_view s, size_t i, size_t end) {
  int depth = 0;
  while (i < end) {
    if (const auto after = after_quote_or_comment(s, i)) {
      i = *after;
      continue;
    }
    const char c = s[i];
    if (c == '(' || c == '[' || c == '{') ++depth;
    if (c == ')' || c == ']' || c == '}') --depth;
    if (c == ',' && depth == 0) return i;
    ++i;
  }
  return std::nullopt;
}

std::optional<Declaration> scan_variable_declaration(string_view s, size_t i) {
  size_t back = i;
  while (back > 0 && is_space(s[back - 1])) --back;
  if (back > 0 && s[back - 1] == '(') return std::nullopt;  // a loop header
  for (string_view keyword : {"const", "let", "var"}) {
    if (!keyword_at_boundary(s, i, keyword)) continue;
    const size_t end = statement_end_at(s, i);
    Declaration d{.variable = true, .start = i, .end = end};
    size_t at = i + keyword.size();
    while (at < end) {
      at = skip_spaces_and_comments(s, at);
      if (at >= end) break;
      if (auto name = read_identifier(s, at)) d.names.push_back(name->first);
      const auto comma = next_top_comma(s, at, end);
      if (!comma) break;
      at = *comma + 1;
    }
    if (d.names.empty()) return std::nullopt;
    return d;
  }
  return std::nullopt;
}

std::vector<Declaration> scan_script(string_view body) {
  std::vector<Declaration> out;
  int depth = 0;
  size_t i = 0;
  while (true) {
    i = skip_spaces_and_comments(body, i);
    if (i >= body.size()) break;
    if (depth == 0) {
      auto d = scan_named_block(body, i, "function");
      if (!d) d = scan_named_block(body, i, "class");
      if (!d) d = scan_variable_declaration(body, i);
      if (d) {
        i = std::max(d->end, i + 1);
        out.push_back(std::move(*d));
        continue;
      }
    }
    i = advance_scan_token(body, i, depth);
  }
  return out;
}

std::string without_ranges(string_view page, std::vector<std::pair<size_t, size_t>> ranges) {
  std::sort(ranges.begin(), ranges.end());
  ranges.erase(std::unique(ranges.begin(), ranges.end()), ranges.end());
  std::string out(page);
  for (auto it = ranges.rbegin(); it != ranges.rend(); ++it)
    if (it->second <= out.size() && it->first < it->second) out.erase(it->first, it->second - it->first);
  return out;
}

}  // namespace

bool is_plain_identifier(std::string_view name) {
  const auto read = read_identifier(name, 0);
  return read && read->second == name.size();
}

std::vector<std::pair<size_t, size_t>> duplicate_declaration_ranges(std::string_view page,
                                                                    std::string_view name) {
  std::vector<std::pair<size_t, size_t>> out;
  bool first = true;
  for (const InlineScript& script : collect_inline_scripts(page)) {
    for (const Declaration& d : scan_script(script.body)) {
      if (std::find(d.names.begin(), d.names.end(), name) == d.names.end()) continue;
      if (first) {
        first = false;
        continue;
      }
      out.emplace_back(script.body_start + d.start, script.body_start + d.end);
    }
  }
  return out;
}

std::string remove_duplicate_declarations(std::string_view page) {
  std::set<std::string> seen;
  std::vector<std::string> duplicates;
  for (const InlineScript& script : collect_inline_scripts(page)) {
    std::vector<std::string> names;
    for (const Declaration& d : scan_script(script.body))
      for (const auto& n : d.names)
        if (d.variable || is_plain_identifier(n)) names.push_back(n);
    for (const auto& n : names) {
      if (seen.insert(n).second) continue;
      if (std::find(duplicates.begin(), duplicates.end(), n) == duplicates.end()) duplicates.push_back(n);
    }
  }
  if (duplicates.empty()) return std::string(page);
  std::vector<std::pair<size_t, size_t>> ranges;
  for (const auto& n : duplicates)
    for (const auto& r : duplicate_declaration_ranges(page, n)) ranges.push_back(r);
  return without_ranges(page, std::move(ranges));
}

std::optional<std::string> redeclared_name(std::string_view failure) {
  for (std::string_view pattern : {"Identifier '", "Identifier \"", "identifier '", "identifier \""}) {
    const size_t at = failure.find(pattern);
    if (at == npos) continue;
    const size_t from = at + pattern.size();
    const size_t close = failure.find(pattern.back(), from);
    const std::string_view name = text::trim(failure.substr(from, close == npos ? npos : close - from));
    if (is_plain_identifier(name)) return std::string(name);
  }
  const size_t at = text::ascii_lower(failure).find("has already been declared");
  if (at == npos) return std::nullopt;
  size_t start = at;
  while (start > 0 && ident_char(failure[start - 1])) --start;
  const std::string_view name = failure.substr(start, at - start);
  if (!is_plain_identifier(name)) return std::nullopt;
  return std::string(name);
}

std::string remove_named_duplicate_declaration(std::string_view page, std::string_view name) {
  return without_ranges(page, duplicate_declaration_ranges(page, name));
}

}  // namespace sivo::operator_::verify
