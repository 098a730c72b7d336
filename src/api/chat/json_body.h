// The JSON body of the chat routes that require one: refused with a plain-text 4xx answer when
// the request does not declare JSON or its body does not parse, before the handler looks at it.
#pragma once

#include <nlohmann/json.hpp>
#include <variant>

#include "http/message.h"

namespace sivo::api::chat {

// The parsed body, or the refusal to answer as it stands.
std::variant<nlohmann::json, http::Response> required_json_body(const http::Request& request);

}  // namespace sivo::api::chat
