// The one-line preview of a text for a log line or a list entry: control characters blanked,
// white space collapsed, and long texts cut at a character count with an ellipsis.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace sivo::providers {

// Previews longer than this many characters are cut.
inline constexpr size_t kPreviewMaxChars = 160;

// C0 controls and U+007F..U+009F become spaces; the text is split at Unicode white space and the
// non-empty pieces are joined by single spaces; a result above 160 characters keeps its first 157
// characters followed by "...".
std::string one_line_preview(std::string_view text);

}  // namespace sivo::providers
