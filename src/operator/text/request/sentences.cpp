#include "operator/text/request/sentences.h"

#include <algorithm>

#include "core/text.h"
#include "operator/text/small_text.h"

namespace sivo::operator_ {

std::vector<std::string_view> split_sentences(std::string_view text) {
  std::vector<std::string_view> out;
  size_t from = 0;
  while (true) {
    const size_t at = text.find_first_of("\n.;", from);
    out.push_back(text.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
    if (at == std::string_view::npos) return out;
    from = at + 1;
  }
}

bool is_conditional_or_negated_sentence(std::string_view sentence) {
  const auto trimmed = text::trim(sentence);
  if (trimmed.empty()) return true;
  return contains_any(trimmed, {"if ", " if ", "if the ", "if a ", "if an ", "unless ", "only after",
                                "after evidence", "after checking", "after verifying", "do not ", "don't ",
                                "not plan", "not use", "not switch", "not downgrade"});
}

std::vector<std::string> keywords_of(std::string_view text, const std::vector<std::string>& stop_words) {
  std::vector<std::string> out;
  std::string word;
  auto flush = [&] {
    const std::string lowered = text::ascii_lower(text::trim(word));
    word.clear();
    if (lowered.size() >= 3 && std::ranges::find(stop_words, lowered) == stop_words.end())
      out.push_back(lowered);
  };
  for (const char c : text) {
    const bool part = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '/' || c == '_' || static_cast<unsigned char>(c) >= 0x80;
    if (part) {
      word += c;
    } else if (!word.empty()) {
      flush();
    }
  }
  if (!word.empty()) flush();
  return out;
}

}  // namespace sivo::operator_
