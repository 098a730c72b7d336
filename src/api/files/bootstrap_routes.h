// POST /api/rarerorid/projects/bootstrap: a starter project (website, 3D scene or full-stack app)
// in a new folder of the projects root, added once to the device's workspace list (the owner's
// alone); GET /workspaces and POST /workspaces read and extend an account's workspace list (a
// credential needed), each change under the list's lock.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>

#include "api/files/files_deps.h"
#include "server/route_table.h"

namespace sivo::api::files {

// The id of the next entry of a workspace list: one more than the largest integer id its entries
// carry (entries without one, or with a text or fractional one, do not count); 1 when none does.
int64_t next_workspace_id(const nlohmann::json& list);

server::RouteTable bootstrap_routes(const std::shared_ptr<const FilesDeps>& deps);

}  // namespace sivo::api::files
