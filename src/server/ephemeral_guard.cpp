#include "server/ephemeral_guard.h"

#include <array>
#include <nlohmann/json.hpp>

#include "core/json.h"

namespace sivo::server {
namespace {

constexpr std::array<std::string_view, 3> kRepairPaths = {"/auth/login", "/api/database/retry-open",
                                                          "/api/self_update/install"};

}  // namespace

http::Response database_ephemeral_response(const DatabaseEphemeralState& state) {
  const nlohmann::json body = {{"ok", false},
                               {"error", "database_ephemeral"},
                               {"state", "database_ephemeral"},
                               {"reason", state.reason},
                               {"path", state.path},
                               {"repair", "/api/database/retry-open"}};
  return http::Response::json(503, dump_json(body));
}

bool passes_ephemeral_guard(std::string_view method, std::string_view path) {
  if (method == "OPTIONS" || method == "GET" || method == "HEAD") return true;
  for (const auto repair : kRepairPaths)
    if (path == repair) return true;
  return false;
}

boost::asio::awaitable<http::Response> guard_ephemeral_database(const DatabaseStatusReader& read_status,
                                                                http::Request& request,
                                                                const http::Handler& next) {
  if (const auto status = read_status(); status && !passes_ephemeral_guard(request.method, request.path)) {
    co_return database_ephemeral_response(*status);
  }
  co_return co_await next(request);
}

}  // namespace sivo::server
