// Text bound into a LIKE pattern, matched as written.
#pragma once

#include <string>
#include <string_view>

namespace sivo::db {

// `text` with LIKE's wildcards and the escape character escaped by a backslash, so a pattern
// bound beside `LIKE ?N ESCAPE '\\'` matches it as written.
std::string like_escaped(std::string_view text);

}  // namespace sivo::db
