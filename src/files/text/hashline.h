// Hash-anchored lines: every line of a text labelled with its number and a two-letter tag of its
// bytes ("12#WZ text"), and the replacement of one line named by number and tag, refused when the
// line's tag no longer matches (the file changed since it was read). The tag detects change; it
// is no security check (256 values).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace sivo::files {

// djb2 of the line's bytes; the letters of "ZPMQVRWSNKTXJBYH" at h & 15 and (h >> 4) & 15.
std::string hashline_tag(std::string_view line);

// The lines of a text (a "\r" before "\n" belongs to the break; a final break starts no line).
std::vector<std::string_view> text_lines(std::string_view text);

// The tagged lines joined with "\n", without one after the last.
std::string hashline_text(std::string_view text);

// The text with line `line` (1-based; 0 counts as 1) replaced by `replacement`, when its tag is
// `tag`. Every other byte stays: each line keeps its own break ("\r\n" or "\n"), the last line
// keeps or lacks its break as before, and the lines of a replacement holding line feeds take the
// replaced line's break.
Result<std::string> hashline_replace(std::string_view text, uint64_t line, std::string_view tag,
                                     std::string_view replacement);

}  // namespace sivo::files
