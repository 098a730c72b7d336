// The workbench's studio routes: the catalogue of studio apps with the editors found here, the
// agent sandboxes the chat side and the operator share, signed links to exported studio artifacts,
// and the outline of the node's source tree.
#pragma once

#include <memory>

#include "api/files/files_deps.h"
#include "server/route_table.h"

namespace sivo::api::files {

server::RouteTable studio_routes(const std::shared_ptr<const FilesDeps>& deps);

}  // namespace sivo::api::files
