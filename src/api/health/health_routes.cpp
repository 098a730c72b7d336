#include "api/health/health_routes.h"

#include <nlohmann/json.hpp>

#include "api/health/health_report.h"
#include "core/json.h"

namespace sivo::api::health {

boost::asio::awaitable<http::Response> get_health(http::Request& request, server::AppState& state) {
  HealthReadings readings = gather_health_readings(state, request.context);
  co_await read_lane_runtimes(state, readings);
  co_return http::Response::json(200, dump_json(build_health_report(state, readings)));
}

server::RouteTable health_routes() {
  using server::RouteAccess;
  return {
      {.method = "GET",
       .path = "/health",
       .handler = get_health,
       .access = RouteAccess::public_,
       .quiet = true},
      {.method = "GET", .path = "/api/health", .handler = get_health, .access = RouteAccess::public_},
  };
}

}  // namespace sivo::api::health
