// The SMB browse route: one folder of a share on a server the owner names, listed in process.
// POST /files/smb/browse takes the login in its JSON body; GET /files/smb/browse lists without a
// password and refuses one in its query (where proxies and logs would keep it). The owner's alone.
#pragma once

#include <memory>

#include "api/files/files_deps.h"
#include "server/route_table.h"

namespace sivo::api::files {

server::RouteTable smb_routes(const std::shared_ptr<const FilesDeps>& deps);

}  // namespace sivo::api::files
