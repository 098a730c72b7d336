// The file manager's routes: browse, read, write, mkdir, move, delete, download, upload and
// upload-chunk, on this device, on one of the owner's paired devices (sent on there) or on a saved
// SMB machine (through its mount folder). Every row is the owner's alone; a paired device of the
// owner that sends a request on presents its peer token, which the same rows admit. Every local
// path passes the one path rule before any file is touched.
#pragma once

#include <memory>

#include "api/files/files_deps.h"
#include "server/route_table.h"

namespace sivo::api::files {

server::RouteTable file_routes(const std::shared_ptr<const FilesDeps>& deps);

}  // namespace sivo::api::files
