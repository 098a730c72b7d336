// The self-fix routes of the owner: one self-fix pass now (POST /api/self_fix/tick), the live
// proof of the held-out self-change gate (POST /api/self_fix/self_modify, mode "apply" or
// "repair"), and the incident ledger with its counts (GET /api/self_fix/ledger).
#pragma once

#include "server/route_table.h"

namespace sivo::api::operator_routes {

server::RouteTable self_fix_routes();

}  // namespace sivo::api::operator_routes
