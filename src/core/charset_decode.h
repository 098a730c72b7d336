// Text bytes in a declared character set to UTF-8, the way browsers decode form fields: a label the
// Encoding Standard defines chooses the decoder (UTF-8 when the label is absent or unknown), a
// byte-order mark overrides the label and is dropped, and malformed bytes become U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace sivo {

// The `charset` parameter of a Content-Type value ("text/plain; charset=ISO-8859-1" gives
// "ISO-8859-1"), unquoted; empty when there is none.
std::string charset_parameter(std::string_view content_type);

// `bytes` decoded by the encoding `label` names, as UTF-8.
std::string decode_charset_text(std::string_view bytes, std::string_view label);

}  // namespace sivo
