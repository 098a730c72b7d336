// POST /api/code-studio/commit: the code studio editor's whole file set published into its
// project folder as one revision (or a conflict, or a refusal with its reason). The owner's alone.
#pragma once

#include <memory>

#include "api/files/files_deps.h"
#include "server/route_table.h"

namespace sivo::api::files {

server::RouteTable code_studio_routes(const std::shared_ptr<const FilesDeps>& deps);

}  // namespace sivo::api::files
