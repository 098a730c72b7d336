// The list of route families of the local HTTP API. The app hands register_route_families to the
// server start, which builds the router with it.
#pragma once

#include "server/router.h"

namespace sivo::api {

void register_route_families(server::Router& router);

}  // namespace sivo::api
