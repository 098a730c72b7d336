// The shared brain's machines, connectors, memory and locks of one organisation of the current
// account, each served below both /api/org-brain/{id} and /api/orgs/{id}/brain: GET and POST
// machines, GET and POST connectors (registering one needs an administrator and is recorded in the
// security events), GET and POST memory (with its visibility rules and the guards on company
// memory), GET and POST locks and DELETE locks/{lock_key}. Every route needs the device's user or
// a valid token and a member of the organisation.
#pragma once

#include <memory>

#include "api/accounts/accounts_deps.h"
#include "server/route_table.h"

namespace sivo::api::accounts {

server::RouteTable org_brain_routes(const std::shared_ptr<const AccountsDeps>& deps);

}  // namespace sivo::api::accounts
