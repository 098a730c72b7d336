// The list of route families of the local HTTP API. The app hands the registrar to the server
// start, which builds the router of a state with it; each family receives what its handlers use of
// that state.
#pragma once

#include "api/pages/pages_deps.h"
#include "server/serve_http_api.h"

namespace sivo::api {

// Every family; the page family serves its compiled-in pages only (no UI or source folder).
void register_route_families(server::Router& router, server::AppState& state);
// Every family, the page family reading the node's folders.
void register_route_families(server::Router& router, server::AppState& state, const pages::PageFolders& folders);
// The registrar of a node whose files lie in `folders`.
server::RouteRegistrar route_families_registrar(pages::PageFolders folders);

}  // namespace sivo::api
