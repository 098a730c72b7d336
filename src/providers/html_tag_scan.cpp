// Opening-tag search in page text.
#include "providers/html_tag_scan.h"

namespace sivo::providers {

std::optional<TagOpen> find_tag_open(std::string_view text, size_t start, std::string_view tag) {
  for (size_t i = start; i < text.size(); ++i) {
    i = text.find('<', i);
    if (i == std::string_view::npos) return std::nullopt;
    if (text.substr(i + 1, tag.size()) == tag) return TagOpen{i, tag};
  }
  return std::nullopt;
}

}  // namespace sivo::providers
