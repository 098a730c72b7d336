// Text put into a generated Python script as data: a literal the interpreter reads back as exactly
// that text, never as code, whatever quotes, backslashes or line breaks it holds.
#pragma once

#include <string>
#include <string_view>

namespace sivo::operator_::contracts {

// The text between single quotes, with the tab, line feed, carriage return, single quote and
// backslash escaped ("\t", "\n", "\r", "\'", "\\"); every other character as it is.
std::string python_single_quoted(std::string_view text);

}  // namespace sivo::operator_::contracts
