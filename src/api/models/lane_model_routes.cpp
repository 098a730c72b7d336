#include "api/models/lane_model_routes.h"

#include "api/models/active_model_route.h"
#include "api/models/installed_models.h"
#include "api/models/model_switch.h"

namespace sivo::api::models {

server::RouteTable lane_model_routes() {
  return {
      {.method = "GET", .path = "/api/models/installed", .handler = get_installed_models},
      // The UI polls the active model.
      {.method = "GET", .path = "/api/models/active", .handler = get_active_model, .quiet = true},
      {.method = "POST", .path = "/api/models/switch", .handler = post_models_switch},
  };
}

}  // namespace sivo::api::models
