// The health route family: the node's health report.
#pragma once

#include "server/route_table.h"

namespace sivo::api::health {

server::RouteTable routes();

}  // namespace sivo::api::health
