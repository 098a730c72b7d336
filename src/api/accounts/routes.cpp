#include "api/accounts/routes.h"

#include "api/accounts/account_routes.h"
#include "api/accounts/sign_in_routes.h"
#include "api/accounts/sub_account_routes.h"

namespace sivo::api::accounts {

void register_routes(server::Router& router) {
  register_sign_in_routes(router);
  register_account_routes(router);
  register_sub_account_routes(router);
}

}  // namespace sivo::api::accounts
