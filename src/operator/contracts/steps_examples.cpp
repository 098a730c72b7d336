#include "operator/contracts/steps_examples.h"

#include <cstdint>

#include "core/text.h"
#include "operator/contracts/quoting.h"
#include "operator/contracts/spec_lookups.h"

namespace sivo::operator_::contracts {
namespace {

// Positions count characters: the request is decoded to scalar values first, and every piece
// taken out is encoded again.
using Chars = std::u32string;

Chars decode(std::string_view s) {
  Chars out;
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    const size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
    if (len == 1 || i + len > s.size()) {
      out.push_back(b);
      ++i;
      continue;
    }
    char32_t cp = b & (0xff >> (len + 1));
    for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
    out.push_back(cp);
    i += len;
  }
  return out;
}

std::string encode(const Chars& chars, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to && i < chars.size(); ++i) {
    if (chars[i] < 0x80)
      out += static_cast<char>(chars[i]);
    else
      text::append_utf8(out, chars[i]);
  }
  return out;
}

bool is_space(char32_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_ident(char32_t c) { return c < 0x80 && is_identifier_char(static_cast<char>(c)); }
bool is_quote(char32_t c) { return c == '"' || c == '\''; }

struct Marker {
  size_t start;  // the first digit
  size_t after;  // the character after its "." or ")"
};

std::vector<Marker> step_markers(const Chars& s) {
  std::vector<Marker> markers;
  size_t i = 0;
  while (i < s.size()) {
    const bool may_start =
        is_digit(s[i]) && (i == 0 || is_space(s[i - 1]) || s[i - 1] == ':' || s[i - 1] == ';');
    if (!may_start) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < s.size() && is_digit(s[end])) ++end;
    if (end < s.size() && (s[end] == ')' || (s[end] == '.' && (end + 1 == s.size() || is_space(s[end + 1]))))) {
      markers.push_back({i, end + 1});
      i = end + 1;
    } else {
      i = end;
    }
  }
  return markers;
}

// The text between two quotes as a single-quoted literal.
std::string quoted_literal(const Chars& s, size_t open, size_t close) {
  return python_single_quoted(encode(s, open + 1, close));
}

// The right-hand side beginning at `i`, or none.
std::optional<std::string> right_value(const Chars& s, size_t i) {
  while (i < s.size() && is_space(s[i])) ++i;
  if (i >= s.size()) return std::nullopt;
  if (is_quote(s[i])) {
    const size_t close = s.find(s[i], i + 1);
    if (close == Chars::npos) return std::nullopt;
    return quoted_literal(s, i, close);
  }
  size_t end = i;
  if (s[end] == '-') ++end;
  const size_t digits = end;
  while (end < s.size() && (is_digit(s[end]) || s[end] == '.')) ++end;
  if (end == digits) return std::nullopt;
  return encode(s, i, end);
}

// The left-hand side ending right before `arrow`: the example without its expected value.
std::optional<ArrowExample> left_value(const Chars& s, size_t arrow) {
  size_t end = arrow;
  while (end > 0 && is_space(s[end - 1])) --end;
  if (end == 0) return std::nullopt;
  const char32_t last = s[end - 1];
  if (last == ')') {
    int depth = 0;
    size_t open = Chars::npos;
    for (size_t k = end; k-- > 0;) {
      if (s[k] == ')') ++depth;
      if (s[k] == '(' && --depth == 0) {
        open = k;
        break;
      }
    }
    if (open == Chars::npos) return std::nullopt;
    const std::string input(text::trim(encode(s, open + 1, end - 1)));
    if (input.empty()) return std::nullopt;
    size_t start = open;
    while (start > 0 && is_ident(s[start - 1])) --start;
    std::optional<std::string> function;
    const std::string name = encode(s, start, open);
    if (identifier_start_kind(name) == IdentifierStart::letter_or_underscore) function = name;
    return ArrowExample{input, {}, function};
  }
  if (is_quote(last)) {
    const size_t close = end - 1;
    if (close == 0) return std::nullopt;
    const size_t open = s.rfind(last, close - 1);
    if (open == Chars::npos) return std::nullopt;
    return ArrowExample{quoted_literal(s, open, close), {}, std::nullopt};
  }
  size_t start = end;
  while (start > 0 && (is_digit(s[start - 1]) || s[start - 1] == '.')) --start;
  if (start == end) return std::nullopt;
  if (start > 0 && s[start - 1] == '-') --start;
  return ArrowExample{encode(s, start, end), {}, std::nullopt};
}

}  // namespace

std::vector<std::string> numbered_steps(std::string_view request) {
  const Chars s = decode(request);
  const std::vector<Marker> markers = step_markers(s);
  std::vector<std::string> steps;
  if (markers.size() < 2) return steps;
  for (size_t m = 0; m < markers.size(); ++m) {
    const size_t to = m + 1 < markers.size() ? markers[m + 1].start : s.size();
    std::string step(text::trim(encode(s, markers[m].after, to)));
    if (!step.empty()) steps.push_back(std::move(step));
  }
  return steps;
}

std::vector<ArrowExample> arrow_examples(std::string_view request) {
  const Chars s = decode(request);
  std::vector<ArrowExample> out;
  for (size_t i = 0; i < s.size(); ++i) {
    size_t arrow_len = 0;
    if (s[i] == U'\u2192')
      arrow_len = 1;
    else if ((s[i] == '-' || s[i] == '=') && i + 1 < s.size() && s[i + 1] == '>')
      arrow_len = 2;
    if (arrow_len == 0) continue;
    std::optional<std::string> expected = right_value(s, i + arrow_len);
    std::optional<ArrowExample> example = expected ? left_value(s, i) : std::nullopt;
    if (example) {
      example->expected = std::move(*expected);
      out.push_back(std::move(*example));
    }
    i += arrow_len - 1;
  }
  return out;
}

const ArrowExample* ExamplesForFunction::next() {
  while (at_ < examples_.size()) {
    const ArrowExample& example = examples_[at_++];
    if (!example.function || *example.function == name_) return &example;
  }
  return nullptr;
}

}  // namespace sivo::operator_::contracts
