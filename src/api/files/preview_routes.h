// GET /files/preview: a file the browser cannot show, as a PDF or JPEG preview (a PDF as it is),
// on this device, a mounted share or a paired device (its answer relayed with its status). The
// owner's alone; a paired device of the owner reaches it with its peer token. GET /files/read-doc: a
// PDF or Word document of this device as a readable text view.
#pragma once

#include <memory>

#include "api/files/files_deps.h"
#include "server/route_table.h"

namespace sivo::api::files {

server::RouteTable preview_routes(const std::shared_ptr<const FilesDeps>& deps);

}  // namespace sivo::api::files
