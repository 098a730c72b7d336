// A decimal number as it stands in a stored setting, read without any leniency.
#pragma once

#include <optional>
#include <string_view>

namespace sivo {

// A decimal number written plainly: an optional sign, then digits with an optional point and
// exponent, or inf, infinity or nan (any case); nothing for anything else, blanks around it,
// hexadecimal and nan payloads included. Past the range it is infinite or zero, as strtod rounds.
std::optional<double> plain_decimal(std::string_view s);

}  // namespace sivo
