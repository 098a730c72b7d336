// The self-update routes: what build runs and its receipt (GET /api/self_update), and the owner's
// install of the newest signed build staged in the update folders (POST /api/self_update/install,
// no body; the person asking stands in for the quiet moment the node's own pass waits for), after
// which the node stops in order with exit status 0 so that its launcher starts the new build.
#pragma once

#include "server/route_table.h"

namespace sivo::api::operator_routes {

server::RouteTable self_update_routes();

}  // namespace sivo::api::operator_routes
