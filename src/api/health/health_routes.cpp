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
  // The device's public address is its owner's to read, as on the discovery and domain routes.
  if (current_account_id(&request.context) != kOwnerAccountId) readings.public_endpoint.clear();
  if (!reuse_recent_lane_runtimes(deps, readings)) co_await read_lane_runtimes(deps, readings);
  co_return http::Response::json(200, build_health_report(deps, readings));
}

// Whether the node is up, for anyone who asks (a page looking for its server, the launcher's trial
// of a new build, a device checking that an address answers): nothing about the machine.
boost::asio::awaitable<http::Response> get_open_health(http::Request&, const HealthDeps&) {
  co_return http::Response::json(200, R"({"ok":true,"status":"up"})");
}

server::RouteTable health_routes(const std::shared_ptr<const HealthDeps>& deps) {
  using server::RouteAccess;
  return {
      {.method = "GET",
       .path = "/health",
       .handler = common::with_deps(deps, get_open_health),
       .access = RouteAccess::public_},
      // The report names the node's processes, ports, device and models: this device's
      // credentials read it, and a paired device's token too (a device's view of its peers).
      {.method = "GET",
       .path = "/api/health",
       .handler = common::with_deps(deps, get_health),
       .access = RouteAccess::peer},
  };
}

}  // namespace sivo::api::health
