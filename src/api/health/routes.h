// The health route family: the node's health report.
#pragma once

#include "api/health/health_deps.h"
#include "server/route_table.h"

namespace sivo::api::health {

server::RouteTable routes(HealthDeps deps);

}  // namespace sivo::api::health
