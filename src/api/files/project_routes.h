// The file-project routes: GET /files/projects lists live and archived projects, POST
// /files/projects makes one (a free folder name, the skeleton folders, the manifest and a
// README), PUT /files/projects/{id} changes its manifest, DELETE /files/projects/{id} archives it
// into the root's .trash folder, POST /files/projects/{id}/restore brings an archived one back
// under a free name; POST /files/projects/{id}/clone copies one (folders and regular files only,
// never what a link points to) under a free name. The owner's alone.
#pragma once

#include <memory>

#include "api/files/files_deps.h"
#include "server/route_table.h"

namespace sivo::api::files {

server::RouteTable project_routes(const std::shared_ptr<const FilesDeps>& deps);

}  // namespace sivo::api::files
