// One-line summaries of free text for log lines: white space runs folded to single blanks and the
// result cut, with "...", to a character limit.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace sivo::server {

// The words of `text` (split at runs of Unicode white space) joined by single blanks; when that has
// more characters than `limit`, its first `limit` - 3 characters followed by "...". A limit below
// 3 counts as 3.
std::string one_line_summary(std::string_view text, size_t limit);

}  // namespace sivo::server
