// Splitting text at Unicode white space, as the handoff and clipping rules need it.
#pragma once

#include <string_view>
#include <vector>

namespace sivo::context {

// The maximal runs of characters that are not Unicode white space, in order.
std::vector<std::string_view> split_whitespace(std::string_view text);
// True for a character (code point) with the Unicode White_Space property.
bool is_unicode_space(char32_t cp);

}  // namespace sivo::context
