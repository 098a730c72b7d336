// String literals for the programs the node writes (Python checks, JavaScript pages, Rust
// functions): the text comes back from the program exactly as it was, never as code.
#pragma once

#include <string>
#include <string_view>

namespace sivo::text {

// A string literal of `s` for a generated Python, JavaScript or Rust source: `quote` around
// (' or "); the backslash, that quote, tab, line feed and carriage return escaped; other control
// bytes and DEL as \xHH, which all three read the same; every other byte as it is. The program
// reads it back as exactly `s`, never as code.
std::string code_string_literal(std::string_view s, char quote = '"');

}  // namespace sivo::text
