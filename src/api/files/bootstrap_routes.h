// POST /api/rarerorid/projects/bootstrap: a starter project (website, 3D scene or full-stack app)
// in a new folder of the projects root, added once to the device's workspace list. The owner's
// alone.
#pragma once

#include <memory>

#include "api/files/files_deps.h"
#include "server/route_table.h"

namespace sivo::api::files {

server::RouteTable bootstrap_routes(const std::shared_ptr<const FilesDeps>& deps);

}  // namespace sivo::api::files
