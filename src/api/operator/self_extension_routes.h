// The self-extension routes: the owner's view of the switch, the queue, the attempts and the
// proofs (GET /api/self_extension), and one worker tick on demand (POST /api/self_extension/tick).
#pragma once

#include "server/route_table.h"

namespace sivo::api::operator_routes {

server::RouteTable self_extension_routes();

}  // namespace sivo::api::operator_routes
