#include "api/models/route_access.h"

#include <nlohmann/json.hpp>

#include "server/auth/token_checks.h"

namespace sivo::api::models {

bool owner_request(const server::AppState& state, const http::Request& request) {
  return server::auth::is_owner_request(state, request);
}

std::optional<nlohmann::json> local_host_or_auth(const server::AppState& state,
                                                 const http::Request& request) {
  return server::auth::require_local_host_or_auth(state, request);
}

}  // namespace sivo::api::models
