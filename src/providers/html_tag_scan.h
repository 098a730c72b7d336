// The search for an HTML-like opening tag ("<" directly followed by a tag name) in page text.
// The web-page reader asks once per tag of interest and takes the nearest hit.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace sivo::providers {

struct TagOpen {
  size_t position = 0;    // byte offset of the "<"
  std::string_view name;  // the tag name that was asked for
  bool operator==(const TagOpen&) const = default;
};

// The first "<" at or after byte offset `start` that is directly followed by `tag` (exact bytes).
// Nothing when there is none or `start` lies past the end.
std::optional<TagOpen> find_tag_open(std::string_view text, size_t start, std::string_view tag);

}  // namespace sivo::providers
