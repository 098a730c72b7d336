// GET /api/uploads/{filename}: a file of the uploads folder served back in place, by the stored
// name alone (a name that leads out of the folder is refused). What it serves is open to anyone,
// and much of it was written by a model (the previews of built pages), so the security layer
// serves the whole path in a sandbox of a unique origin: a page's scripts run, but reach neither
// the program's storage nor its API as the signed-in user.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "api/files/files_deps.h"
#include "server/route_table.h"

namespace sivo::api::files {

// The content type the route answers with for a stored name (by its extension, case kept).
std::string_view upload_content_type(std::string_view name);

server::RouteTable upload_routes(const std::shared_ptr<const FilesDeps>& deps);

}  // namespace sivo::api::files
