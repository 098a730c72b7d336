// Word masking of secrets.
#include "providers/secret_words.h"

#include "core/text.h"
#include "core/text_scan.h"

namespace sivo::providers {
namespace {

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Strips characters for which `pred` holds from both ends.
template <class Pred>
std::string_view strip_if(std::string_view s, Pred pred) {
  while (!s.empty() && pred(s.front())) s.remove_prefix(1);
  while (!s.empty() && pred(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

bool is_token_separator(char c) { return !(is_ascii_alnum(c) || c == '-' || c == '_'); }

std::string mask_secret_word(std::string_view piece, bool& after_keyword) {
  // The word is the piece without its trailing white space.
  size_t word_end = piece.size();
  for (size_t i = 0; i < piece.size();) {
    const size_t ws = text::white_space_len(piece, i);
    if (ws > 0) {
      word_end = i;
      break;
    }
    ++i;
  }
  const std::string_view word = piece.substr(0, word_end);
  const std::string_view trailing = piece.substr(word_end);
  const std::string_view core = strip_if(word, is_token_separator);
  size_t alnum = 0;
  for (char c : core) alnum += is_ascii_alnum(c) ? 1 : 0;

  bool masked = false;
  for (auto prefix : kSecretKeyPrefixes) masked = masked || core.starts_with(prefix);
  masked = masked || (after_keyword && alnum >= 6);
  masked = masked || (alnum >= 24 && !text::contains(core, "/") && !text::contains(core, "."));

  const std::string keyword = text::ascii_lower(strip_if(word, [](char c) { return !is_ascii_alnum(c); }));
  after_keyword = false;
  for (std::string_view k : {"key", "token", "secret", "bearer", "apikey", "api_key", "password"}) {
    after_keyword = after_keyword || keyword == k;
  }
  if (!masked) return std::string(piece);
  return "****" + std::string(trailing);
}

std::string mask_secrets_in_text(std::string_view text) {
  std::string out;
  bool flag = false;
  size_t start = 0;
  for (size_t i = 0; i < text.size();) {
    const size_t ws = text::white_space_len(text, i);
    if (ws > 0) {
      out += mask_secret_word(text.substr(start, i + ws - start), flag);
      i += ws;
      start = i;
    } else {
      ++i;
    }
  }
  if (start < text.size()) out += mask_secret_word(text.substr(start), flag);
  return out;
}

}  // namespace sivo::providers
