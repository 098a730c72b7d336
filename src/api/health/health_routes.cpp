#include "api/health/health_routes.h"

#include "api/common/route_deps.h"
#include "api/health/health_report.h"

namespace sivo::api::health {

boost::asio::awaitable<http::Response> get_health(http::Request& request, const HealthDeps& deps) {
  const StoredModelSettings stored = co_await read_stored_model_settings(deps, request.context);
  HealthReadings readings = gather_health_readings(deps, stored);
  co_await read_lane_runtimes(deps, readings);
  co_return http::Response::json(200, build_health_report(deps, readings));
}

server::RouteTable health_routes(const std::shared_ptr<const HealthDeps>& deps) {
  using server::RouteAccess;
  return {
      {.method = "GET",
       .path = "/health",
       .handler = common::with_deps(deps, get_health),
       .access = RouteAccess::public_,
       .quiet = true},
      {.method = "GET",
       .path = "/api/health",
       .handler = common::with_deps(deps, get_health),
       .access = RouteAccess::public_},
  };
}

}  // namespace sivo::api::health
