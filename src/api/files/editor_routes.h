// The code studio's state and the desktop editors: GET /api/code-studio/state opens (or makes) a
// code studio project and reports its last commit, GET /api/editors/status lists the editors on
// the search path, POST /api/editor/open opens a file there at a line. The owner's alone.
#pragma once

#include <memory>

#include "api/files/files_deps.h"
#include "server/route_table.h"

namespace sivo::api::files {

server::RouteTable editor_routes(const std::shared_ptr<const FilesDeps>& deps);

}  // namespace sivo::api::files
