// Small exact readers of a finished site's text: where its copyright year is written, and the
// audit of its markup basics (one h1, a language, a title, a description, a visible focus, a skip
// link on a long page, the current year).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sivo::operator_::verify {

struct CopyrightYear {
  size_t offset = 0;  // byte position of the year's first digit
  int year = 0;
  bool operator==(const CopyrightYear&) const = default;
};

// The first year from 1990 to 2100 in the 24 bytes after "&copy;", then "©", then "copyright" (ASCII
// case ignored): a year after an earlier marker of the list wins wherever it stands.
std::optional<CopyrightYear> find_copyright_year(std::string_view page);

// One finding about a finished page: its code, what is wrong and what to do.
struct SiteFinding {
  std::string key, problem, fix;
  bool operator==(const SiteFinding&) const = default;
};

// The markup basics the page misses, in a fixed order of checks.
std::vector<SiteFinding> audit_page_markup(std::string_view page, int current_year);

}  // namespace sivo::operator_::verify
