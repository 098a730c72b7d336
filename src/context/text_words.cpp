// White-space splitting over UTF-8.
#include "context/text_words.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace sivo::context {

bool is_unicode_space(char32_t cp) {
  if (cp < 0x80) return cp == ' ' || (cp >= 0x09 && cp <= 0x0D);
  return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_WHITE_SPACE);
}

std::vector<std::string_view> split_whitespace(std::string_view text) {
  std::vector<std::string_view> words;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto len = static_cast<int32_t>(text.size());
  int32_t i = 0;
  int32_t start = -1;
  while (i < len) {
    const int32_t at = i;
    UChar32 cp;
    U8_NEXT_OR_FFFD(s, i, len, cp);
    if (is_unicode_space(static_cast<char32_t>(cp))) {
      if (start >= 0) words.push_back(text.substr(start, at - start));
      start = -1;
    } else if (start < 0) {
      start = at;
    }
  }
  if (start >= 0) words.push_back(text.substr(start));
  return words;
}

}  // namespace sivo::context
