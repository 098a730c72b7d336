// The SSH routes: GET /files/ssh/browse lists one folder of an SSH host over SFTP with the node's
// own key, GET /files/ssh/key gives that key's public half to put in the host's authorized keys.
// The owner's alone.
#pragma once

#include <memory>

#include "api/files/files_deps.h"
#include "server/route_table.h"

namespace sivo::api::files {

server::RouteTable ssh_routes(const std::shared_ptr<const FilesDeps>& deps);

}  // namespace sivo::api::files
