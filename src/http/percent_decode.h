// Percent-decoding, shared by the router (path parameters), the static-file fallback (file paths)
// and the query parser (names and values, where "+" is a space); and the one percent-encoding of a
// path segment or query value that the node's outgoing addresses use.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sivo::http {

// Whether "+" means a space: in query strings and form bodies it does, in paths it does not.
enum class PlusSign { kept, space };

// Decodes every "%XX" (hex digits, either case) into its byte; a "%" that is not followed by two
// hex digits is kept as it stands. The bytes are returned as decoded, valid UTF-8 or not.
std::string percent_decode(std::string_view text, PlusSign plus);

// Path text: "+" stays "+". Returns nothing when the decoded bytes are not valid UTF-8.
std::optional<std::string> percent_decode_utf8(std::string_view text);

// Every byte but RFC 3986's unreserved characters (ASCII letters, digits, "-", ".", "_", "~") as
// "%XX" with upper-case hex digits: safe as one path segment or one query value.
std::string percent_encode_component(std::string_view text);

// As percent_encode_component, but "/" stays as it stands: safe as a path of segments.
std::string percent_encode_path(std::string_view text);

}  // namespace sivo::http
