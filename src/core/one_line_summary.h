// One-line summaries of free text for log lines, previews and list entries: white-space runs folded
// to single blanks and the result cut, with "...", at a character count.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace sivo::text {

struct OneLineRules {
  // The character count past which the summary is cut.
  size_t limit = 160;
  // True: the cut keeps `limit` - 3 characters, so "..." fits within the limit (a limit below 3
  // counts as 3). False: the cut keeps `limit` characters and "..." follows them.
  bool ellipsis_within_limit = true;
  // True: C0 controls and U+007F..U+009F read as white space too.
  bool controls_as_blanks = false;
};

// The words of `text` (split at runs of Unicode white space; an ill-formed byte is a character of
// its own, never white space) joined by single blanks, then cut by `rules`.
std::string one_line_summary(std::string_view text, const OneLineRules& rules);

// The summary cut so that it, "..." included, has at most `limit` characters.
inline std::string one_line_summary(std::string_view text, size_t limit) {
  return one_line_summary(text, OneLineRules{.limit = limit});
}

}  // namespace sivo::text
