#include "api/common/json_body.h"

#include <nlohmann/json.hpp>
#include <string>

#include "core/json.h"
#include "core/json_member.h"
#include "core/text.h"

namespace sivo::api::common {

std::variant<nlohmann::json, http::Response> required_json_body(const http::Request& request) {
  const std::string type = text::ascii_lower(request.headers.get("content-type").value_or(""));
  const std::string_view essence = text::trim(std::string_view(type).substr(0, type.find(';')));
  if (essence != "application/json" && !(essence.starts_with("application/") && essence.ends_with("+json"))) {
    return http::Response::text(415, "Expected request with `Content-Type: application/json`");
  }
  auto body = parse_json(request.body);
  if (!body)
    return http::Response::text(400, "Failed to parse the request body as JSON: " + body.error().message);
  return std::move(*body);
}

std::variant<nlohmann::json, http::Response> object_json_body(const http::Request& request) {
  auto parsed = required_json_body(request);
  if (auto* refusal = std::get_if<http::Response>(&parsed)) return std::move(*refusal);
  nlohmann::json body = std::get<nlohmann::json>(std::move(parsed));
  if (!body.is_object()) body = nlohmann::json::object();
  return body;
}

std::optional<std::string> string_member(const nlohmann::json& body, std::string_view key) {
  return text_member(body, key);
}

}  // namespace sivo::api::common
