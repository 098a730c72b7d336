// The accounts route family: sign-in, registration, the owner's automatic local sign-in and account
// self-service.
#pragma once

#include "server/router.h"

namespace sivo::api::accounts {

void register_routes(server::Router& router);

}  // namespace sivo::api::accounts
