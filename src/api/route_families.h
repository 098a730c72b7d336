// The list of route families of the local HTTP API. The app hands register_route_families to the
// server start, which builds the router of a state with it; each family receives what its handlers
// use of that state.
#pragma once

#include "server/router.h"

namespace sivo::api {

void register_route_families(server::Router& router, server::AppState& state);

}  // namespace sivo::api
