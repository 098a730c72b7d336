// A CSS tokenizer after the CSS Syntax Level 3 rules: identifiers, functions, at-keywords,
// hashes, strings and bad strings (a line break inside), URLs and bad URLs, numbers,
// percentages, dimensions, white space, comments, the HTML comment markers and the single
// characters. Every token carries its byte span and the line and column (from 1, counted in
// characters) where it starts. Line breaks are LF, CR, CR LF and FF, as the standard's
// preprocessing has them; NUL and invalid code points are read as they stand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sivo::operator_::code_checks {

enum class CssTokenKind {
  ident,
  function,  // an identifier directly followed by "("
  at_keyword,
  hash,
  string,
  bad_string,
  url,
  bad_url,
  delim,
  number,
  percentage,
  dimension,
  whitespace,
  comment,
  cdo,  // <!--
  cdc,  // -->
  colon,
  semicolon,
  comma,
  open_square,
  close_square,
  open_paren,
  close_paren,
  open_curly,
  close_curly,
};

struct CssToken {
  CssTokenKind kind = CssTokenKind::delim;
  size_t begin = 0, end = 0;  // byte span in the sheet
  uint32_t line = 1, column = 1;
  std::string value;  // the name of an ident, function, at-keyword or hash; a string's contents; a URL
  double number = 0;  // of a number, percentage or dimension
  bool integer = false;
};

// The kind's name as the check's messages write it ("bad-url", "ident").
std::string_view css_token_kind_name(CssTokenKind kind);
// The token as a message shows it: its kind, and its text where it has one (`bad-string "abc`).
std::string render_css_token(const CssToken& token, std::string_view sheet);

// Every token of the sheet in order (comments included).
std::vector<CssToken> tokenize_css(std::string_view sheet);

}  // namespace sivo::operator_::code_checks
