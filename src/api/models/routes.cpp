#include "api/models/routes.h"

#include "api/models/health_routes.h"
#include "api/models/lane_model_routes.h"
#include "api/models/provider_fallback_routes.h"
#include "api/models/provider_routes.h"
#include "api/models/provider_test_call.h"

namespace sivo::api::models {

void register_routes(server::Router& router) {
  register_health_routes(router);
  register_lane_model_routes(router);
  register_provider_routes(router, provider_test_call());
  register_provider_fallback_routes(router);
}

}  // namespace sivo::api::models
