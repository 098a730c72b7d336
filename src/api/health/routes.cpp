#include "api/health/routes.h"

#include "api/health/health_routes.h"

namespace sivo::api::health {

server::RouteTable routes() { return health_routes(); }

}  // namespace sivo::api::health
