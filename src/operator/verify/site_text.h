// Small exact readers of a finished site's text: where its copyright year is written.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace sivo::operator_::verify {

struct CopyrightYear {
  size_t offset = 0;  // byte position of the year's first digit
  int year = 0;
  bool operator==(const CopyrightYear&) const = default;
};

// The first year from 1990 to 2100 in the 24 bytes after "&copy;", then "©", then "copyright" (ASCII
// case ignored): a year after an earlier marker of the list wins wherever it stands.
std::optional<CopyrightYear> find_copyright_year(std::string_view page);

}  // namespace sivo::operator_::verify
