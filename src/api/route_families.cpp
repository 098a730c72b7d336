#include "api/route_families.h"

#include "api/accounts/routes.h"
#include "api/chat/routes.h"
#include "api/models/routes.h"

namespace sivo::api {

void register_route_families(server::Router& router) {
  accounts::register_routes(router);
  models::register_routes(router);
  chat::register_routes(router);
}

}  // namespace sivo::api
