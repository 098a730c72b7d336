#include "operator/text/word_text.h"

#include <utility>
#include <vector>

#include "operator/text/request/words.h"

namespace sivo::operator_ {

namespace {

// One UTF-8 sequence at `at`: its code point and length; an invalid byte is taken alone.
std::pair<char32_t, size_t> decode_at(std::string_view s, size_t at) {
  const auto b = static_cast<unsigned char>(s[at]);
  const size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  if (len == 1 || at + len > s.size()) return {b, 1};
  char32_t cp = b & (0xFF >> (len + 1));
  for (size_t i = 1; i < len; ++i) {
    const auto c = static_cast<unsigned char>(s[at + i]);
    if ((c & 0xC0) != 0x80) return {b, 1};
    cp = (cp << 6) | (c & 0x3F);
  }
  return {cp, len};
}

bool is_space(char32_t cp) {
  return cp == ' ' || cp == '\t' || cp == '\n' || cp == '\r' || cp == '\f' || cp == '\v' || cp == 0x3000 ||
         cp == 0xA0;
}

}  // namespace

bool is_unspaced_script_char(char32_t cp) { return is_no_space_script(cp); }

std::string request_word_text(std::string_view text) {
  std::string out;
  std::string word;
  auto close = [&] {
    if (!word.empty() && word.find_first_of("/\\") == std::string::npos) out += word + " ";
    word.clear();
  };
  for (size_t at = 0; at < text.size();) {
    const auto [cp, len] = decode_at(text, at);
    if (is_space(cp) || is_unspaced_script_char(cp))
      close();
    else
      word.append(text.substr(at, len));
    at += len;
  }
  close();
  return out;
}

}  // namespace sivo::operator_
