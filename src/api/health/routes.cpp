#include "api/health/routes.h"

#include "api/health/health_routes.h"

namespace sivo::api::health {

server::RouteTable routes(HealthDeps deps) {
  return health_routes(std::make_shared<const HealthDeps>(std::move(deps)));
}

}  // namespace sivo::api::health
