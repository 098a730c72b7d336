// Standard base64 (RFC 4648 section 4, with padding), as data URLs and MIME headers use it.
#pragma once

#include <string>
#include <string_view>

namespace sivo {

std::string base64_encode(std::string_view bytes);

}  // namespace sivo
