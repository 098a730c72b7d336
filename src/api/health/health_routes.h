// The health routes: GET /health and GET /api/health (one handler), answering the health report.
// No token is needed and the answer is always 200.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "api/health/health_deps.h"
#include "http/message.h"
#include "server/route_table.h"

namespace sivo::api::health {

boost::asio::awaitable<http::Response> get_health(http::Request& request, const HealthDeps& deps);

server::RouteTable health_routes(const std::shared_ptr<const HealthDeps>& deps);

}  // namespace sivo::api::health
