// The lane-facing model routes: GET /api/models/installed, GET /api/models/active and POST
// /api/models/switch.
#pragma once

#include "server/route_table.h"

namespace sivo::api::models {

server::RouteTable lane_model_routes();

}  // namespace sivo::api::models
