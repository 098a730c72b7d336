// The chat's calculator: one arithmetic expression of digits, "." and + - * / % ^ ( ), evaluated
// with 64-bit floating point by a small recursive-descent reader (no code is ever run), and the
// way its value is written back to the model.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace sivo::chat::tools {

// The value of `expression` after preparation ("**" -> "^", "×" -> "*", "÷" -> "/", commas and
// white space removed); the failure text otherwise.
Result<double> evaluate_expression(std::string_view expression);

// A whole number below 1e15 in magnitude without decimals; otherwise ten decimals with the
// trailing zeros (and a trailing ".") removed.
std::string format_calculated_value(double value);

}  // namespace sivo::chat::tools
