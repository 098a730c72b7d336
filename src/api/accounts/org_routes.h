// Organisations of the current account and their shared brain's settings, sub-account registry
// and security events: GET and POST /api/orgs, POST /api/orgs/join, GET and DELETE
// /api/orgs/{id}, POST /api/orgs/{id}/invite, DELETE /api/orgs/{id}/members/me, and below both
// /api/org-brain/{id} and /api/orgs/{id}/brain: the brain summary, PUT settings, GET and POST
// subaccounts, GET security-events. Every route needs the device's user or a valid token; the
// list's database work runs on the blocking pool under the list's lock.
#pragma once

#include <memory>

#include "api/accounts/accounts_deps.h"
#include "server/route_table.h"

namespace sivo::api::accounts {

server::RouteTable org_routes(const std::shared_ptr<const AccountsDeps>& deps);

}  // namespace sivo::api::accounts
