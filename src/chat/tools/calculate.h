// The chat's calculator: one arithmetic expression of digits, "." and + - * / % ^ ( ), evaluated
// with 64-bit floating point by a small recursive-descent reader (no code is ever run), and the
// way its value is written back to the model.
#pragma once

#include <optional>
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

// The arithmetic a message asks in words or signs: one operation between two numbers ("17 times
// 23", "144 divided by 12", "25 plus 68", "9 minus 4", "3 × 4", "15 percent of 200"), as the
// message writes it and as an expression `evaluate_expression` reads ("17*23", "200*15/100"); none
// when the message holds no such operation.
struct SpokenArithmetic {
  std::string words;
  std::string expression;
};
std::optional<SpokenArithmetic> spoken_arithmetic(std::string_view message);

}  // namespace sivo::chat::tools
