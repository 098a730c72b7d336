// The work records the operator files for what it builds: GET /api/workspaces lists the caller's
// (newest first, at most 100, with their run and file counts), GET /api/workspaces/{id} shows one
// with its runs, files (and whether each is still there), checks, folders and chats. Read only; a
// record of another account is never shown.
#pragma once

#include <memory>

#include "api/files/files_deps.h"
#include "server/route_table.h"

namespace sivo::api::files {

server::RouteTable workspace_record_routes(const std::shared_ptr<const FilesDeps>& deps);

}  // namespace sivo::api::files
