// The lane-facing model routes: GET /api/models/installed, GET /api/models/active and POST
// /api/models/switch.
#pragma once

#include "server/router.h"

namespace sivo::api::models {

void register_lane_model_routes(server::Router& router);

}  // namespace sivo::api::models
