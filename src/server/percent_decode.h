// Percent-decoding of URL path text, shared by the router (path parameters) and the static-file
// fallback (file paths).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sivo::server {

// Decodes every "%XX" (hex digits, either case) into its byte; a "%" that is not followed by two
// hex digits is kept as it stands, and "+" stays "+" (it only means a space in form bodies).
// Returns nothing when the decoded bytes are not valid UTF-8.
std::optional<std::string> percent_decode_utf8(std::string_view text);

}  // namespace sivo::server
