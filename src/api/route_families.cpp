#include "api/route_families.h"

#include "api/accounts/routes.h"
#include "api/chat/routes.h"
#include "api/health/routes.h"
#include "api/models/routes.h"
#include "api/providers/routes.h"
#include "server/route_table.h"

namespace sivo::api {

void register_route_families(server::Router& router) {
  server::add_routes(router, accounts::routes());
  server::add_routes(router, health::routes());
  server::add_routes(router, models::routes());
  server::add_routes(router, providers::routes());
  server::add_routes(router, chat::routes());
}

}  // namespace sivo::api
