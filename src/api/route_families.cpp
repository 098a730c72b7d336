#include "api/route_families.h"

#include "api/accounts/routes.h"
#include "api/chat/routes.h"
#include "api/family_deps.h"
#include "api/health/routes.h"
#include "api/models/routes.h"
#include "api/providers/provider_test_call.h"
#include "api/providers/routes.h"
#include "chat/decide/prethink_read.h"
#include "server/route_table.h"

namespace sivo::api {

void register_route_families(server::Router& router, server::AppState& state) {
  server::add_routes(router, accounts::routes(accounts_deps(state)));
  server::add_routes(router, health::routes(health_deps(state)));
  server::add_routes(router, models::routes(models_deps(state)));
  server::add_routes(router, providers::routes(providers_deps(state, providers::provider_test_call(state))));
  // The chat turns of this node read each message through the decision lanes before answering.
  sivo::chat::install_prethink_read(state);
  server::add_routes(router, chat::routes(chat_deps(state)));
}

}  // namespace sivo::api
