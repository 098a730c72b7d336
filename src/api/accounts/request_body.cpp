#include "api/accounts/request_body.h"

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/text.h"

namespace sivo::api::accounts {

std::optional<nlohmann::json> read_json_body(const http::Request& request) {
  if (text::trim(request.body).empty()) return nlohmann::json::object();
  auto parsed = parse_json(request.body);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

http::Response bad_json_body_response() {
  return http::Response::text(400, "Failed to parse the request body as JSON");
}

std::string text_member(const nlohmann::json& body, std::string_view name) {
  if (!body.is_object()) return {};
  const auto it = body.find(name);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

http::Response json_response(int status, const nlohmann::json& body) {
  return http::Response::json(status, dump_json(body));
}

}  // namespace sivo::api::accounts
