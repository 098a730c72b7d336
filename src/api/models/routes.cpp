#include "api/models/routes.h"

#include "api/models/health_routes.h"

namespace sivo::api::models {

void register_routes(server::Router& router) { register_health_routes(router); }

}  // namespace sivo::api::models
