// Character scans, trims and phrase tests shared by the clean-ups.
#include "chat/reply/text_scan.h"

#include "context/text_words.h"

namespace sivo::chat {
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

bool is_space_char(char32_t cp) { return context::is_unicode_space(cp); }

std::string_view trim_start(std::string_view text) {
  for (size_t at = 0; at < text.size();) {
    const TextChar c = decode_at(text, at);
    if (!is_space_char(c.cp)) return text.substr(at);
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
    if (!is_space_char(c.cp)) break;
    end = c.offset;
  }
  return text.substr(0, end);
}

std::string_view trim_both(std::string_view text) { return trim_end(trim_start(text)); }

bool is_blank(std::string_view text) { return trim_start(text).empty(); }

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

}  // namespace sivo::chat
