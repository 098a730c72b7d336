// Anchored line tags: each line a file tool shows carries its number and a two-letter tag of its
// content ("12#ZP:text"), so an edit that names a line can tell whether it still holds what the
// model saw, and anchors copied back into edit text can be removed again.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace sivo {

std::string line_anchor_tag(uint64_t line_number, std::string_view text);
// "{index + 1}#{tag}:{text}".
std::string format_anchored_line(size_t index, std::string_view text);
// The line without its anchor prefix, or unchanged when it has none.
std::string_view strip_line_anchor(std::string_view line);

}  // namespace sivo
