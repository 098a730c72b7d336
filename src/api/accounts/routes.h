// The accounts route family: sign-in, registration, the owner's automatic local sign-in, account
// self-service and the views of the current account's sub-accounts.
#pragma once

#include "api/accounts/accounts_deps.h"
#include "server/route_table.h"

namespace sivo::api::accounts {

server::RouteTable routes(AccountsDeps deps);

}  // namespace sivo::api::accounts
