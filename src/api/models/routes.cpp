#include "api/models/routes.h"

#include "api/models/lane_model_routes.h"

namespace sivo::api::models {

server::RouteTable routes(ModelsDeps deps) {
  return lane_model_routes(std::make_shared<const ModelsDeps>(std::move(deps)));
}

}  // namespace sivo::api::models
