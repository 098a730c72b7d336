// Standard base64 (RFC 4648 section 4, with padding), as data URLs and MIME headers use it.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace sivo {

std::string base64_encode(std::string_view bytes);
// The bytes of a padded standard base64 text (no white space, no URL-safe letters); the error
// says what is wrong and where.
Result<std::string> base64_decode(std::string_view text);
// The bytes of a standard base64 text a client sent (padding optional, white space refused), as
// voice clips arrive; the error names the first bad character ("Invalid byte 36, offset 4."), a
// text that ends inside a byte or bad padding.
Result<std::string> base64_decode_lenient(std::string_view text);

}  // namespace sivo
