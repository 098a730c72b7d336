#include "api/common/route_access.h"

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "server/auth/token_checks.h"

namespace sivo::api::common {

bool owner_request(const server::auth::TokenKeys& keys, const http::Request& request) {
  return server::auth::is_owner_request(keys, request);
}

std::optional<nlohmann::json> local_host_or_auth(const server::auth::TokenKeys& keys,
                                                 const http::Request& request) {
  return server::auth::require_local_host_or_auth(keys, request);
}

}  // namespace sivo::api::common
