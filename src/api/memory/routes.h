// The memory route family: listing, saving, pinning and forgetting memory entries of the
// requesting account, and its searches, connections, graph and wheel.
#pragma once

#include "api/memory/memory_deps.h"
#include "server/route_table.h"

namespace sivo::api::memory {

server::RouteTable routes(MemoryDeps deps);

}  // namespace sivo::api::memory
