// POST /api/rarerorid/projects/bootstrap: a starter project (website, 3D scene or full-stack app)
// in a new folder of the projects root, added once to the device's workspace list (the owner's
// alone); GET /workspaces and POST /workspaces read and extend an account's workspace list (a
// credential needed), each change under the list's lock.
#pragma once

#include <memory>

#include "api/files/files_deps.h"
#include "server/route_table.h"

namespace sivo::api::files {

server::RouteTable bootstrap_routes(const std::shared_ptr<const FilesDeps>& deps);

}  // namespace sivo::api::files
