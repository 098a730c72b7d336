// The lane-facing model routes: GET /api/models/installed, GET /api/models/active and POST
// /api/models/switch.
#pragma once

#include <memory>

#include "api/models/models_deps.h"
#include "server/route_table.h"

namespace sivo::api::models {

server::RouteTable lane_model_routes(const std::shared_ptr<const ModelsDeps>& deps);

}  // namespace sivo::api::models
