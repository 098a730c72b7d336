#include "api/models/lane_model_routes.h"

#include "api/models/active_model_route.h"
#include "api/models/installed_models.h"
#include "api/models/model_switch.h"

namespace sivo::api::models {

void register_lane_model_routes(server::Router& router) {
  router.add("/api/models/installed", server::MethodRouter().get(get_installed_models));
  router.add("/api/models/active", server::MethodRouter().get(get_active_model));
  router.add("/api/models/switch", server::MethodRouter().post(post_models_switch));
}

}  // namespace sivo::api::models
