// The undo routes: POST /api/undo/snapshot records the current contents of files as one undo
// step of the caller's account, POST /api/undo restores the newest step, POST /api/redo puts it
// back, GET /api/undo/status tells whether undo and redo are possible. Every route needs a token:
// steps belong to the account that took them.
#pragma once

#include <memory>

#include "api/files/files_deps.h"
#include "server/route_table.h"

namespace sivo::api::files {

server::RouteTable undo_routes(const std::shared_ptr<const FilesDeps>& deps);

}  // namespace sivo::api::files
