// The JSON body of the routes that require one: refused before the handler reads it, with a
// plain-text 415 when the request does not declare JSON and a 400 when the body does not parse.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "http/message.h"

namespace sivo::api::common {

// The parsed body, or the refusal to answer as it stands.
std::variant<nlohmann::json, http::Response> required_json_body(const http::Request& request);
// As `required_json_body`, and a body that parses to anything but an object counts as `{}`.
std::variant<nlohmann::json, http::Response> object_json_body(const http::Request& request);
// The member `key` of `body` when it is a string; nothing when it is absent or of another type.
std::optional<std::string> string_member(const nlohmann::json& body, std::string_view key);

}  // namespace sivo::api::common
