// The accounts route family: sign-in, registration, the owner's automatic local sign-in, account
// self-service and the views of the current account's sub-accounts.
#pragma once

#include "server/router.h"

namespace sivo::api::accounts {

void register_routes(server::Router& router);

}  // namespace sivo::api::accounts
