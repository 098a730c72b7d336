#include "api/models/route_access.h"

#include <nlohmann/json.hpp>

namespace sivo::api::models {

bool owner_request(const http::Request& request) {
  const std::string& a = request.peer.address;
  const bool loopback = a == "::1" || a.starts_with("127.") || a.starts_with("::ffff:127.");
  const bool forwarded = request.headers.has("X-Forwarded-For") || request.headers.has("Forwarded") ||
                         request.headers.has("X-Real-IP");
  return loopback && !forwarded;
}

std::optional<nlohmann::json> local_host_or_auth(const http::Request& request) {
  if (owner_request(request)) return std::nullopt;
  return nlohmann::json{{"error", "Authentication required. Use /auth/login first."}, {"ok", false}};
}

}  // namespace sivo::api::models
