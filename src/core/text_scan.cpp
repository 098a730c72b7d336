// Scans over UTF-8 text: white space, characters, trims, words, lines and phrase tests.
#include "core/text_scan.h"

#include "core/text.h"

namespace sivo::text {

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

size_t white_space_len(std::string_view s, size_t i) {
  if (i >= s.size()) return 0;
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 == ' ' || (b0 >= 0x09 && b0 <= 0x0D)) return 1;
  if (b0 < 0x80) return 0;
  auto at = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
  if (b0 == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;  // U+0085, U+00A0
  if (b0 == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;    // U+1680
  if (b0 == 0xE2 && at(1) == 0x80) {
    const unsigned char b2 = at(2);
    // U+2000..U+200A, U+2028, U+2029, U+202F
    if ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF) return 3;
  }
  if (b0 == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;  // U+205F
  if (b0 == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // U+3000
  return 0;
}

size_t skip_white_space(std::string_view s, size_t i) {
  while (i < s.size()) {
    const size_t n = white_space_len(s, i);
    if (n == 0) break;
    i += n;
  }
  return i;
}

size_t find_white_space(std::string_view s, size_t i) {
  for (; i < s.size(); ++i) {
    if (white_space_len(s, i) > 0) return i;
  }
  return std::string_view::npos;
}

std::string trimmed(std::string_view s) { return std::string(trim(s)); }
bool is_blank(std::string_view s) { return trim(s).empty(); }

std::string_view strip_chars(std::string_view s, std::string_view set) {
  const size_t b = s.find_first_not_of(set);
  if (b == std::string_view::npos) return {};
  const size_t e = s.find_last_not_of(set);
  return s.substr(b, e - b + 1);
}

size_t count_occurrences(std::string_view s, std::string_view needle) {
  if (needle.empty()) return 0;
  size_t count = 0;
  for (size_t at = s.find(needle); at != std::string_view::npos; at = s.find(needle, at + needle.size()))
    ++count;
  return count;
}

bool contains_quoted(std::string_view s, std::string_view needle) {
  std::string q;
  q.reserve(needle.size() + 2);
  q += '"';
  q += needle;
  q += '"';
  return s.find(q) != std::string_view::npos;
}

std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  size_t i = 0;
  while (true) {
    const size_t p = s.find(from, i);
    if (p == std::string_view::npos || from.empty()) break;
    out.append(s.substr(i, p - i));
    out.append(to);
    i = p + from.size();
  }
  out.append(s.substr(i));
  return out;
}

namespace {

// Expected length of a sequence from its lead byte; 0 for a byte that cannot lead one.
size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// Whether the second byte fits after the lead byte (rules out overlong forms, surrogates and
// values above U+10FFFF).
bool second_byte_fits(unsigned char lead, unsigned char second) {
  if (lead == 0xE0) return second >= 0xA0 && second <= 0xBF;
  if (lead == 0xED) return second >= 0x80 && second <= 0x9F;
  if (lead == 0xF0) return second >= 0x90 && second <= 0xBF;
  if (lead == 0xF4) return second >= 0x80 && second <= 0x8F;
  return second >= 0x80 && second <= 0xBF;
}

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

}  // namespace

namespace {

// The character that starts at `at` (an ill-formed byte is a character of its own).
TextChar decode_at(std::string_view text, size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  const size_t want = sequence_length(lead);
  bool ok = want != 0 && at + want <= text.size();
  if (ok && want > 1) {
    ok = second_byte_fits(lead, static_cast<unsigned char>(text[at + 1]));
    for (size_t k = 2; ok && k < want; ++k) ok = is_continuation(static_cast<unsigned char>(text[at + k]));
  }
  if (!ok) return {at, 1, U'\uFFFD'};
  char32_t cp = want == 1 ? lead : lead & (0xFF >> (want + 1));
  for (size_t k = 1; k < want; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[at + k]) & 0x3F);
  return {at, want, cp};
}

}  // namespace

std::vector<TextChar> decode_chars(std::string_view text) {
  std::vector<TextChar> chars;
  chars.reserve(text.size());
  for (size_t at = 0; at < text.size(); at += chars.back().size) chars.push_back(decode_at(text, at));
  return chars;
}

size_t incomplete_utf8_tail(std::string_view text) {
  // A sequence is at most 4 bytes, so an unfinished one starts within the last 3.
  const size_t look = text.size() < 3 ? text.size() : 3;
  for (size_t back = 1; back <= look; ++back) {
    const size_t start = text.size() - back;
    const auto lead = static_cast<unsigned char>(text[start]);
    if (is_continuation(lead)) continue;
    const size_t want = sequence_length(lead);
    if (want <= back) return 0;  // complete, ASCII or not a lead byte at all
    if (back >= 2 && !second_byte_fits(lead, static_cast<unsigned char>(text[start + 1]))) return 0;
    return back;
  }
  return 0;
}

std::string_view trim_start(std::string_view text) {
  for (size_t at = 0; at < text.size();) {
    const TextChar c = decode_at(text, at);
    if (!is_unicode_space(c.cp)) return text.substr(at);
    at += c.size;
  }
  return {};
}

std::string_view trim_end(std::string_view text) {
  size_t end = text.size();
  while (end > 0) {
    // Back up to the start of the last character: at most 3 continuation bytes before a lead.
    size_t start = end - 1;
    while (start > 0 && end - start < 4 && is_continuation(static_cast<unsigned char>(text[start]))) --start;
    TextChar c = decode_at(text, start);
    if (c.offset + c.size != end) c = {end - 1, 1, U'\uFFFD'};  // a stray continuation byte
    if (!is_unicode_space(c.cp)) break;
    end = c.offset;
  }
  return text.substr(0, end);
}

bool starts_with_any(std::string_view text, std::span<const std::string_view> phrases) {
  for (std::string_view p : phrases) {
    if (text.starts_with(p)) return true;
  }
  return false;
}

bool contains_any(std::string_view text, std::span<const std::string_view> phrases) {
  for (std::string_view p : phrases) {
    if (text.find(p) != std::string_view::npos) return true;
  }
  return false;
}

void squeeze_blank_lines(std::string& text) {
  for (size_t at = text.find("\n\n\n"); at != std::string::npos; at = text.find("\n\n\n", at)) {
    text.erase(at, 1);
  }
}

std::vector<std::string_view> split_at_newlines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (true) {
    const size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

std::string join_lines(std::span<const std::string_view> lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

std::vector<std::string_view> split_whitespace(std::string_view text) {
  std::vector<std::string_view> words;
  size_t start = std::string_view::npos;
  for (const TextChar& c : decode_chars(text)) {
    if (is_unicode_space(c.cp)) {
      if (start != std::string_view::npos) words.push_back(text.substr(start, c.offset - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = c.offset;
    }
  }
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}

}  // namespace sivo::text
