#include "core/match_snippet.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <optional>
#include <vector>

#include "core/text.h"

namespace sivo::text {
namespace {

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // U+2026

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

std::vector<std::string> query_words(std::string_view query) {
  std::vector<std::string> words;
  std::string word;
  for (size_t i = 0; i <= query.size(); ++i) {
    if (i < query.size() && is_ascii_alnum(query[i])) {
      const char c = query[i];
      word += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      continue;
    }
    if (word.size() >= 2) words.push_back(word);
    word.clear();
  }
  return words;
}

// The text lower-cased character by character, with the byte offset in `text` of the character
// each lower-cased byte came from.
struct LoweredText {
  std::string lower;
  std::vector<size_t> origin;
};

LoweredText lower_with_origins(std::string_view text) {
  LoweredText out;
  out.lower.reserve(text.size());
  out.origin.reserve(text.size());
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    const int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) {
      // An invalid byte stands for itself.
      out.lower.push_back(static_cast<char>(bytes[start]));
      out.origin.push_back(static_cast<size_t>(start));
      i = start + 1;
      continue;
    }
    const UChar32 lowered = u_tolower(c);
    char encoded[U8_MAX_LENGTH];
    int32_t n = 0;
    U8_APPEND_UNSAFE(reinterpret_cast<uint8_t*>(encoded), n, lowered);
    for (int32_t k = 0; k < n; ++k) {
      out.lower.push_back(encoded[k]);
      out.origin.push_back(static_cast<size_t>(start));
    }
  }
  return out;
}

// Byte offset in `text` of the first occurrence of the first query word that occurs at all.
std::optional<size_t> first_hit(std::string_view text, std::string_view query) {
  const auto words = query_words(query);
  if (words.empty()) return std::nullopt;
  const LoweredText lowered = lower_with_origins(text);
  for (const auto& word : words) {
    const size_t at = lowered.lower.find(word);
    if (at != std::string::npos) return lowered.origin[at];
  }
  return std::nullopt;
}

}  // namespace

std::string match_snippet(std::string_view text, std::string_view query, size_t max_bytes) {
  const std::string_view t = trim(text);
  if (t.size() <= max_bytes) return std::string(t);
  const size_t lead = max_bytes / 4;
  size_t start = 0;
  if (const auto hit = first_hit(t, query); hit && *hit >= lead) start = *hit - lead;
  // The start moves forward to a character's first byte; the hit itself begins on one.
  while (start < t.size() && is_continuation(t[start])) ++start;
  size_t end = std::min(t.size(), start + max_bytes);
  while (end < t.size() && is_continuation(t[end])) ++end;
  std::string out;
  if (start > 0) out += kEllipsis;
  out += t.substr(start, end - start);
  if (end < t.size()) out += kEllipsis;
  return out;
}

}  // namespace sivo::text
