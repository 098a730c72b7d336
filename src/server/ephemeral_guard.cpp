#include "server/ephemeral_guard.h"

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "server/route_policy.h"

namespace sivo::server {
http::Response database_ephemeral_response(const DatabaseEphemeralState& state) {
  const nlohmann::json body = {{"ok", false},
                               {"error", "database_ephemeral"},
                               {"state", "database_ephemeral"},
                               {"reason", state.reason},
                               {"path", state.path},
                               {"repair", "/api/database/retry-open"}};
  return http::Response::json(503, dump_json(body));
}

std::optional<http::Response> database_ephemeral_refusal(const DatabaseStatusReader& read_status,
                                                         const RouteLookup& route,
                                                         const http::Request& request) {
  if (const auto status = read_status();
      status && !passes_while_database_ephemeral(request.method, request.path, route))
    return database_ephemeral_response(*status);
  return std::nullopt;
}

}  // namespace sivo::server
