// The mesh route family: pairing by code (generate, connect, and the hand-over of this device's
// token once the code holder has accepted), the mesh status and device list, and taking a
// pairing back (which needs the account's password).
#pragma once

#include "api/mesh/mesh_deps.h"
#include "server/route_table.h"

namespace sivo::api::mesh_routes {

server::RouteTable routes(MeshDeps deps);

}  // namespace sivo::api::mesh_routes
