#include "api/models/routes.h"

#include "api/models/lane_model_routes.h"

namespace sivo::api::models {

server::RouteTable routes() { return lane_model_routes(); }

}  // namespace sivo::api::models
