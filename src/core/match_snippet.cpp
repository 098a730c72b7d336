#include "core/match_snippet.h"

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

// Byte offset in `text` of the first occurrence of the first query word that occurs at all. The
// text is lower-cased in ASCII only, as the words are: offsets stay those of the text, and no other
// letter (a Kelvin sign, a dotted capital I) turns into an ASCII one to make a match.
std::optional<size_t> first_hit(std::string_view text, std::string_view query) {
  const auto words = query_words(query);
  if (words.empty()) return std::nullopt;
  const std::string lower = ascii_lower(text);
  for (const auto& word : words) {
    const size_t at = lower.find(word);
    if (at != std::string::npos) return at;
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
