#include "api/models/health_routes.h"

#include <nlohmann/json.hpp>

#include "api/models/health_report.h"
#include "core/json.h"

namespace sivo::api::models {

boost::asio::awaitable<http::Response> get_health(http::Request& request, server::AppState& state) {
  HealthReadings readings = gather_health_readings(state, request.context);
  co_await read_lane_runtimes(state, readings);
  co_return http::Response::json(200, dump_json(build_health_report(state, readings)));
}

void register_health_routes(server::Router& router) {
  router.add("/health", server::MethodRouter().get(get_health));
  router.add("/api/health", server::MethodRouter().get(get_health));
}

}  // namespace sivo::api::models
