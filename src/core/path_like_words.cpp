#include "core/path_like_words.h"

#include <array>

#include "core/text.h"
#include "core/text_scan.h"

namespace sivo {

std::vector<std::string> list_path_like_words(std::string_view text) {
  static constexpr std::string_view kTrimmed = "\"'(),:;[]`{}";
  static constexpr std::array<std::string_view, 9> kExtensions = {".rs",   ".py",  ".js", ".ts",  ".tsx",
                                                                 ".html", ".css", ".md", ".json"};
  std::vector<std::string> out;
  for (std::string_view word : text::split_whitespace(text)) {
    const std::string_view trimmed = text::strip_chars(word, kTrimmed);
    if (trimmed.empty()) continue;
    const std::string lower = text::ascii_lower(trimmed);
    bool path_like = lower.find('/') != std::string::npos;
    for (std::string_view ext : kExtensions) path_like = path_like || lower.ends_with(ext);
    if (path_like) out.emplace_back(trimmed);
  }
  return out;
}

}  // namespace sivo
