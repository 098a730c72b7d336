// Reading the JSON bodies of the account routes: a body that is not a JSON document is refused
// before the handler runs, and a member that is missing or not a string reads as "".
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "http/message.h"

namespace sivo::api::accounts {

// The parsed body (an empty body reads as an empty object); nothing when it is not JSON.
std::optional<nlohmann::json> read_json_body(const http::Request& request);
// The standard client-error answer for a body that is not JSON.
http::Response bad_json_body_response();
// The member when the body is an object and the member a string; else "".
std::string text_member(const nlohmann::json& body, std::string_view name);
// A JSON answer written compactly (members of generic objects in name order).
http::Response json_response(int status, const nlohmann::json& body);

}  // namespace sivo::api::accounts
