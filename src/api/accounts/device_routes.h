// Devices and their grants: the account's device list (GET /api/devices), a device announcing
// itself (POST /api/devices/register), the account's grants (GET /api/devices/grants) and taking
// grants back (POST /api/devices/revoke), which signs the device out at its next request.
#pragma once

#include <memory>

#include "api/accounts/accounts_deps.h"
#include "server/route_table.h"

namespace sivo::api::accounts {

server::RouteTable device_routes(const std::shared_ptr<const AccountsDeps>& deps);

}  // namespace sivo::api::accounts
