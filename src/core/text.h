// Text helpers. Lengths and limits count characters (Unicode scalar values) unless a name says
// bytes; a cut never splits a UTF-8 sequence; trims remove Unicode white space.
#pragma once

#include <string>
#include <string_view>

namespace sivo::text {

// Removes leading and trailing Unicode white space (White_Space property).
std::string_view trim(std::string_view s);
// ASCII-only lower-casing (other bytes unchanged).
std::string ascii_lower(std::string_view s);
// True when `s` is valid UTF-8.
bool is_valid_utf8(std::string_view s);

}  // namespace sivo::text
