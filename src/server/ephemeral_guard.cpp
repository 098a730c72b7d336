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

boost::asio::awaitable<http::Response> guard_ephemeral_database(const DatabaseStatusReader& read_status,
                                                                RouteLookup route, http::Request& request,
                                                                const http::Handler& next) {
  if (const auto status = read_status();
      status && !passes_while_database_ephemeral(request.method, request.path, route)) {
    co_return database_ephemeral_response(*status);
  }
  co_return co_await next(request);
}

}  // namespace sivo::server
