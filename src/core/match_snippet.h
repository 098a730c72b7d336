// An excerpt of a text around the first hit of a search query, for result lists.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace sivo::text {

// The trimmed text when it fits in `max_bytes`; else a cut of about `max_bytes` bytes starting a
// quarter of that before the first query word found (the query's words are its runs of ASCII
// letters and digits of 2 bytes or more, tried in order; the first one that occurs decides), with
// "…" before and after where text was left out. Words are found case-insensitively in the text
// itself, so the cut is placed where the hit is even where lower-casing changes byte lengths, and
// both ends of the cut fall on character boundaries.
std::string match_snippet(std::string_view text, std::string_view query, size_t max_bytes);

}  // namespace sivo::text
