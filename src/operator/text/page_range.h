// A numbered range of files a request names by its ends ("page1.html through page5.html").
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sivo::operator_ {

// Every file of the range a request names by its first and last file, in order: for " through ",
// " to " and ".." in turn (the first occurrence of each in the text), the last path-like word before
// it and the first after it (a word, its marks trimmed, holding "/", ":\\" or "." and a digit). A
// second name without a folder is in the first one's folder. Both must read the same around their
// last run of digits, the second number not below the first, and the range must hold 2 to 200
// numbers; ends whose digit runs have one width keep it (leading zeros). None when no separator
// gives such a range.
std::optional<std::vector<std::string>> expand_page_range(std::string_view request);

}  // namespace sivo::operator_
