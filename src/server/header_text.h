// Reading request header values as text: a value counts only when it is made of visible ASCII
// (and tabs). The layers and the request checks share these two readings so that they agree on
// what "present" means.
#pragma once

#include <optional>
#include <string_view>

#include "http/message.h"

namespace sivo::server {

// The first value of the header as received, when it is visible-ASCII text (0x20 to 0x7E and
// tabs); nothing when missing or not text.
std::optional<std::string_view> header_text(const http::Headers& headers, std::string_view name);

// The first value with surrounding blanks removed, when it is text and not blank; nothing when
// missing, not text or blank.
std::optional<std::string_view> present_header(const http::Headers& headers, std::string_view name);

// One value as present_header reads it: trimmed, when it is text and not blank.
std::optional<std::string_view> present_text(std::string_view value);

// Surrounding spaces and tabs removed.
std::string_view trim_blanks(std::string_view s);

}  // namespace sivo::server
