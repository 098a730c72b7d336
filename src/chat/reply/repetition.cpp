// Loops and repeated runs at the end of an answer, measured in characters.
#include "chat/reply/repetition.h"

#include <algorithm>
#include <vector>

#include "core/text.h"
#include "core/text_scan.h"

namespace sivo::chat {
namespace {

constexpr size_t kTailMinText = 600;
constexpr size_t kTailChars = 200;
constexpr size_t kTailMinTrimmed = 40;
constexpr size_t kTailMinRepeats = 3;
constexpr size_t kLoopWindow = 360;
constexpr size_t kLoopMinWindow = 240;
constexpr size_t kMinPeriod = 6;
constexpr size_t kMaxPeriod = 120;

// True when chars[from, from + len) repeat with period p.
bool periodic(const std::vector<text::TextChar>& chars, size_t from, size_t len, size_t p) {
  for (size_t i = from; i + p < from + len; ++i) {
    if (chars[i].cp != chars[i + p].cp) return false;
  }
  return true;
}

bool blocks_equal(const std::vector<text::TextChar>& chars, size_t a, size_t b, size_t p) {
  for (size_t i = 0; i < p; ++i) {
    if (chars[a + i].cp != chars[b + i].cp) return false;
  }
  return true;
}

size_t char_count_of(std::string_view text) { return text::decode_chars(text).size(); }

}  // namespace

std::optional<std::string> repeated_tail(std::string_view text) {
  const auto chars = text::decode_chars(text);
  if (chars.size() < kTailMinText) return std::nullopt;
  const std::string_view tail = text.substr(chars[chars.size() - kTailChars].offset);
  if (char_count_of(text::trim(tail)) < kTailMinTrimmed) return std::nullopt;
  size_t repeats = 0;
  for (size_t at = text.find(tail); at != std::string_view::npos; at = text.find(tail, at + tail.size()))
    ++repeats;
  if (repeats < kTailMinRepeats) return std::nullopt;
  return std::string(tail);
}

bool ends_in_loop(std::string_view text) {
  const auto chars = text::decode_chars(text);
  const size_t len = std::min(chars.size(), kLoopWindow);
  if (len < kLoopMinWindow) return false;
  const size_t from = chars.size() - len;
  for (size_t p = kMinPeriod; p <= kMaxPeriod && 3 * p <= len; ++p) {
    if (!periodic(chars, from, len, p)) continue;
    const size_t unit_end = from + p < chars.size() ? chars[from + p].offset : text.size();
    if (char_count_of(text::trim(text.substr(chars[from].offset, unit_end - chars[from].offset))) > 2)
      return true;
  }
  return repeated_tail(text).has_value();
}

std::string cut_repetition(std::string_view text) {
  if (const auto tail = repeated_tail(text)) {
    const size_t first = text.find(*tail);
    return std::string(text::trim_end(text.substr(0, first + tail->size())));
  }
  const auto chars = text::decode_chars(text);
  if (chars.size() < kLoopMinWindow) return std::string(text);
  const size_t w = std::min(chars.size(), kLoopWindow);
  const size_t n = chars.size();
  for (size_t p = kMinPeriod; p <= kMaxPeriod && 3 * p <= w; ++p) {
    if (!periodic(chars, n - w, w, p)) continue;
    size_t start = n - p;  // the last block
    while (start >= p && blocks_equal(chars, start - p, start, p)) start -= p;
    return std::string(text::trim_end(text.substr(0, chars[start].offset)));
  }
  return std::string(text);
}

}  // namespace sivo::chat
