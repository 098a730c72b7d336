// The JSON body of the routes that require one: refused before the handler reads it, with a
// plain-text 415 when the request does not declare JSON and a 400 when the body does not parse.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <variant>

#include "http/message.h"

namespace sivo::api::common {

// The parsed body, or the refusal to answer as it stands.
std::variant<nlohmann::json, http::Response> required_json_body(const http::Request& request);

}  // namespace sivo::api::common
