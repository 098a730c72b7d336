// The worktree routes: GET /worktrees lists the repository's git worktrees, POST /worktrees adds
// one in its ".sivo-worktrees" folder (on a new branch or detached at HEAD), DELETE
// /worktrees/{name} removes one made there. The repository is the node's own, or the request's
// `repo_path` when the path rule accepts it as a place for worktrees. The owner's alone.
#pragma once

#include <memory>

#include "api/files/files_deps.h"
#include "server/route_table.h"

namespace sivo::api::files {

server::RouteTable worktree_routes(const std::shared_ptr<const FilesDeps>& deps);

}  // namespace sivo::api::files
