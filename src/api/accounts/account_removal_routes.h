// Removing the calling account's data from this device (POST /api/account/delete-from-device):
// a dry run reports the plan; with "confirm": true the rows and settings go in one transaction.
#pragma once

#include <memory>

#include "api/accounts/accounts_deps.h"
#include "server/route_table.h"

namespace sivo::api::accounts {

server::RouteTable account_removal_routes(const std::shared_ptr<const AccountsDeps>& deps);

}  // namespace sivo::api::accounts
