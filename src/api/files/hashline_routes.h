// The hash-anchored line routes: POST /api/hashline/read gives a file as tagged lines, POST
// /api/hashline/edit replaces one line named by number and tag, refused when the tag is stale. An
// edit that lands is one undo step of the caller (a refused one records none). The owner's alone.
#pragma once

#include <memory>

#include "api/files/files_deps.h"
#include "server/route_table.h"

namespace sivo::api::files {

server::RouteTable hashline_routes(const std::shared_ptr<const FilesDeps>& deps);

}  // namespace sivo::api::files
