#include "operator/code_checks/css_tokenizer.h"

#include <cmath>
#include <cstdlib>
#include <utility>

#include "core/text.h"

namespace sivo::operator_::code_checks {
namespace {

// The token kinds of one punctuation character each.
constexpr std::pair<char, CssTokenKind> kPunctuation[] = {
    {':', CssTokenKind::colon},       {';', CssTokenKind::semicolon},    {',', CssTokenKind::comma},
    {'[', CssTokenKind::open_square}, {']', CssTokenKind::close_square}, {'(', CssTokenKind::open_paren},
    {')', CssTokenKind::close_paren}, {'{', CssTokenKind::open_curly},   {'}', CssTokenKind::close_curly},
};

constexpr std::pair<CssTokenKind, std::string_view> kKindNames[] = {
    {CssTokenKind::ident, "ident"},
    {CssTokenKind::function, "function"},
    {CssTokenKind::at_keyword, "at-keyword"},
    {CssTokenKind::hash, "hash"},
    {CssTokenKind::string, "string"},
    {CssTokenKind::bad_string, "bad-string"},
    {CssTokenKind::url, "url"},
    {CssTokenKind::bad_url, "bad-url"},
    {CssTokenKind::delim, "delim"},
    {CssTokenKind::number, "number"},
    {CssTokenKind::percentage, "percentage"},
    {CssTokenKind::dimension, "dimension"},
    {CssTokenKind::whitespace, "whitespace"},
    {CssTokenKind::comment, "comment"},
    {CssTokenKind::cdo, "cdo"},
    {CssTokenKind::cdc, "cdc"},
    {CssTokenKind::colon, "colon"},
    {CssTokenKind::semicolon, "semicolon"},
    {CssTokenKind::comma, "comma"},
    {CssTokenKind::open_square, "open-square"},
    {CssTokenKind::close_square, "close-square"},
    {CssTokenKind::open_paren, "open-paren"},
    {CssTokenKind::close_paren, "close-paren"},
    {CssTokenKind::open_curly, "open-curly"},
    {CssTokenKind::close_curly, "close-curly"},
};

bool is_newline(char c) { return c == '\n' || c == '\r' || c == '\f'; }
bool is_space(char c) { return c == ' ' || c == '\t' || is_newline(c); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return text::hex_digit_value(c) >= 0; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_non_ascii(char c) { return static_cast<unsigned char>(c) >= 0x80; }
bool is_name_start(char c) { return is_letter(c) || c == '_' || is_non_ascii(c); }
bool is_name_char(char c) { return is_name_start(c) || is_digit(c) || c == '-'; }
// Characters a URL may not hold unescaped: the controls other than tab, and DEL.
bool is_non_printable(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u <= 0x08 || u == 0x0B || (u >= 0x0E && u <= 0x1F) || u == 0x7F;
}

class Tokenizer {
 public:
  explicit Tokenizer(std::string_view s) : s_(s) {}

  std::vector<CssToken> run() {
    std::vector<CssToken> tokens;
    while (pos_ < s_.size()) {
      CssToken token;
      token.begin = pos_;
      advance_position_to(pos_);
      token.line = line_;
      token.column = column_;
      consume_token(token);
      token.end = pos_;
      tokens.push_back(std::move(token));
    }
    return tokens;
  }

 private:
  char at(size_t offset) const { return pos_ + offset < s_.size() ? s_[pos_ + offset] : '\0'; }
  bool has(size_t offset) const { return pos_ + offset < s_.size(); }

  // Brings the line and column up to `to`, counting characters, not bytes.
  void advance_position_to(size_t to) {
    for (; counted_ < to; ++counted_) {
      const char c = s_[counted_];
      if (c == '\n' || c == '\f' || (c == '\r' && (counted_ + 1 >= s_.size() || s_[counted_ + 1] != '\n'))) {
        ++line_;
        column_ = 1;
      } else if (c == '\r') {
        // The CR of a CR LF pair: the LF ends the line.
      } else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
        ++column_;
      }
    }
  }

  bool valid_escape(size_t offset) const {
    return has(offset) && at(offset) == '\\' && has(offset + 1) && !is_newline(at(offset + 1));
  }
  bool starts_ident(size_t offset) const {
    const char c = at(offset);
    if (!has(offset)) return false;
    if (c == '-')
      return (has(offset + 1) && (is_name_start(at(offset + 1)) || at(offset + 1) == '-')) ||
             valid_escape(offset + 1);
    if (is_name_start(c)) return true;
    return valid_escape(offset);
  }
  bool starts_number(size_t offset) const {
    const char c = at(offset);
    if (!has(offset)) return false;
    if (c == '+' || c == '-') {
      return is_digit(at(offset + 1)) || (at(offset + 1) == '.' && is_digit(at(offset + 2)));
    }
    if (c == '.') return is_digit(at(offset + 1));
    return is_digit(c);
  }

  // After the backslash: up to six hex digits and one white space, or the character itself.
  void consume_escape(std::string& out) {
    if (!has(0)) {
      text::append_utf8(out, 0xFFFD);
      return;
    }
    if (is_hex(at(0))) {
      char32_t cp = 0;
      for (int i = 0; i < 6 && has(0) && is_hex(at(0)); ++i, ++pos_)
        cp = cp * 16 + text::hex_digit_value(at(0));
      if (has(0) && is_space(at(0))) {
        if (at(0) == '\r' && at(1) == '\n') ++pos_;
        ++pos_;
      }
      if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = 0xFFFD;
      text::append_utf8(out, cp);
      return;
    }
    out += s_[pos_++];
  }

  std::string consume_name() {
    std::string name;
    while (has(0)) {
      if (is_name_char(at(0))) {
        name += s_[pos_++];
      } else if (valid_escape(0)) {
        ++pos_;
        consume_escape(name);
      } else {
        break;
      }
    }
    return name;
  }

  void consume_number(CssToken& token) {
    const size_t start = pos_;
    token.integer = true;
    if (at(0) == '+' || at(0) == '-') ++pos_;
    while (is_digit(at(0))) ++pos_;
    if (at(0) == '.' && is_digit(at(1))) {
      token.integer = false;
      pos_ += 1;
      while (is_digit(at(0))) ++pos_;
    }
    if ((at(0) == 'e' || at(0) == 'E') &&
        (is_digit(at(1)) || ((at(1) == '+' || at(1) == '-') && is_digit(at(2))))) {
      token.integer = false;
      pos_ += is_digit(at(1)) ? 1 : 2;
      while (is_digit(at(0))) ++pos_;
    }
    const std::string digits(s_.substr(start, pos_ - start));
    token.number = std::strtod(digits.c_str(), nullptr);
  }

  void consume_numeric(CssToken& token) {
    consume_number(token);
    if (starts_ident(0)) {
      token.kind = CssTokenKind::dimension;
      token.value = consume_name();
    } else if (at(0) == '%') {
      ++pos_;
      token.kind = CssTokenKind::percentage;
    } else {
      token.kind = CssTokenKind::number;
    }
  }

  void consume_string(CssToken& token, char quote) {
    token.kind = CssTokenKind::string;
    while (has(0)) {
      const char c = at(0);
      if (c == quote) {
        ++pos_;
        return;
      }
      if (is_newline(c)) {
        // The line break stays for the next token.
        token.kind = CssTokenKind::bad_string;
        return;
      }
      if (c == '\\') {
        if (!has(1)) {
          ++pos_;
          continue;
        }
        if (is_newline(at(1))) {
          pos_ += (at(1) == '\r' && at(2) == '\n') ? 3 : 2;
          continue;
        }
        ++pos_;
        consume_escape(token.value);
        continue;
      }
      token.value += c;
      ++pos_;
    }
  }

  void consume_bad_url_remnants() {
    while (has(0)) {
      if (at(0) == ')') {
        ++pos_;
        return;
      }
      if (valid_escape(0)) {
        ++pos_;
        std::string ignored;
        consume_escape(ignored);
        continue;
      }
      ++pos_;
    }
  }

  void consume_url(CssToken& token) {
    token.kind = CssTokenKind::url;
    while (has(0) && is_space(at(0))) ++pos_;
    while (has(0)) {
      const char c = at(0);
      if (c == ')') {
        ++pos_;
        return;
      }
      if (is_space(c)) {
        while (has(0) && is_space(at(0))) ++pos_;
        if (!has(0) || at(0) == ')') {
          if (has(0)) ++pos_;
          return;
        }
        token.kind = CssTokenKind::bad_url;
        consume_bad_url_remnants();
        return;
      }
      if (c == '"' || c == '\'' || c == '(' || is_non_printable(c)) {
        token.kind = CssTokenKind::bad_url;
        consume_bad_url_remnants();
        return;
      }
      if (c == '\\') {
        if (valid_escape(0)) {
          ++pos_;
          consume_escape(token.value);
          continue;
        }
        token.kind = CssTokenKind::bad_url;
        consume_bad_url_remnants();
        return;
      }
      token.value += c;
      ++pos_;
    }
  }

  void consume_ident_like(CssToken& token) {
    token.value = consume_name();
    if (text::ascii_lower(token.value) == "url" && at(0) == '(') {
      ++pos_;
      size_t look = 0;
      while (has(look) && is_space(at(look))) ++look;
      if (at(look) == '"' || at(look) == '\'') {
        token.kind = CssTokenKind::function;
        return;
      }
      token.value.clear();
      consume_url(token);
      return;
    }
    if (at(0) == '(') {
      ++pos_;
      token.kind = CssTokenKind::function;
      return;
    }
    token.kind = CssTokenKind::ident;
  }

  void consume_token(CssToken& token) {
    const char c = at(0);
    if (c == '/' && at(1) == '*') {
      token.kind = CssTokenKind::comment;
      const size_t close = s_.find("*/", pos_ + 2);
      pos_ = close == std::string_view::npos ? s_.size() : close + 2;
      return;
    }
    if (is_space(c)) {
      token.kind = CssTokenKind::whitespace;
      while (has(0) && is_space(at(0))) ++pos_;
      return;
    }
    if (c == '"' || c == '\'') {
      ++pos_;
      consume_string(token, c);
      return;
    }
    if (c == '#') {
      if (is_name_char(at(1)) || valid_escape(1)) {
        ++pos_;
        token.kind = CssTokenKind::hash;
        token.value = consume_name();
        return;
      }
    }
    if (is_digit(c) || ((c == '+' || c == '-' || c == '.') && starts_number(0))) {
      consume_numeric(token);
      return;
    }
    if (c == '-' && at(1) == '-' && at(2) == '>') {
      pos_ += 3;
      token.kind = CssTokenKind::cdc;
      return;
    }
    if (c == '<' && at(1) == '!' && at(2) == '-' && at(3) == '-') {
      pos_ += 4;
      token.kind = CssTokenKind::cdo;
      return;
    }
    if (c == '@' && starts_ident(1)) {
      ++pos_;
      token.kind = CssTokenKind::at_keyword;
      token.value = consume_name();
      return;
    }
    if (starts_ident(0)) {
      consume_ident_like(token);
      return;
    }
    ++pos_;
    for (const auto& [punctuation, kind] : kPunctuation) {
      if (c != punctuation) continue;
      token.kind = kind;
      return;
    }
    token.kind = CssTokenKind::delim;
    // A delimiter is one character: keep the rest of a multi-byte sequence with it.
    while (has(0) && (static_cast<unsigned char>(at(0)) & 0xC0) == 0x80) ++pos_;
    token.value = std::string(s_.substr(token.begin, pos_ - token.begin));
  }

  std::string_view s_;
  size_t pos_ = 0;
  size_t counted_ = 0;
  uint32_t line_ = 1, column_ = 1;
};

}  // namespace

std::string_view css_token_kind_name(CssTokenKind kind) {
  for (const auto& [k, name] : kKindNames)
    if (k == kind) return name;
  return "delim";
}

std::string render_css_token(const CssToken& token, std::string_view sheet) {
  std::string shown(css_token_kind_name(token.kind));
  const std::string_view raw = sheet.substr(token.begin, token.end - token.begin);
  if (token.kind != CssTokenKind::whitespace && !raw.empty()) {
    shown += " `";
    shown += text::utf8_prefix_chars(text::trim(raw), 60);
    shown += '`';
  }
  return shown;
}

std::vector<CssToken> tokenize_css(std::string_view sheet) { return Tokenizer(sheet).run(); }

}  // namespace sivo::operator_::code_checks
