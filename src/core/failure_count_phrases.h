// Readers of the counts that test runners and build tools print next to a marker word
// ("failures: 0", "errors: 3", "2 failed"). The marker is matched exactly (callers lower-case the
// output first when they need to); only the digits right beside it are read.
#pragma once

#include <string_view>

namespace sivo {

// After the first occurrence of `marker` and any white space: a digit 1 to 9.
bool number_after_marker_is_nonzero(std::string_view text, std::string_view marker);
// After the first occurrence of `marker` and any white space: the digit 0.
bool number_after_marker_is_zero(std::string_view text, std::string_view marker);
// Before some occurrence of `marker` (white space between allowed): a run of ASCII digits that is
// not all zeros.
bool number_before_marker_is_nonzero(std::string_view text, std::string_view marker);

}  // namespace sivo
