// The swarm page's background tasks: a named prompt with a schedule text, one task row of the
// caller's account each, created, listed, changed and deleted here, with the stored state of the
// last manual run and the route that records one.
#pragma once

#include "server/route_table.h"

namespace sivo::api::swarm_routes {

server::RouteTable background_task_routes();

}  // namespace sivo::api::swarm_routes
