#include "api/health/health_routes.h"

#include "api/common/route_deps.h"
#include "api/health/health_report.h"

namespace sivo::api::health {

// A poller asks many times a second, and the settings and lane runtimes are then at hand: they are
// taken without the coroutine calls that would fetch them, each of which costs a frame.
boost::asio::awaitable<http::Response> get_health(http::Request& request, const HealthDeps& deps) {
  std::optional<StoredModelSettings> stored = kept_stored_model_settings(deps, request.context);
  if (!stored) stored = co_await read_stored_model_settings(deps, request.context);
  // The lane runtimes are either a recent report's or read now: neither needs them resolved unprobed.
  HealthReadings readings = gather_health_readings(deps, *stored, false);
  if (!reuse_recent_lane_runtimes(deps, readings)) co_await read_lane_runtimes(deps, readings);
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
