// The standard reason phrase of an HTTP status code, for failure texts that name the status the
// way the server's status line would.
#pragma once

#include <string_view>

namespace sivo {

// The phrase of a status code; empty for codes without a standard phrase.
std::string_view http_reason_phrase(int status);

}  // namespace sivo
