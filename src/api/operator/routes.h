// The operator route family: handing a task to the operator as a queued job or a named session,
// the operator's status (of one job, one session, or its current work), and the cancel of a named
// session. Every job and session answers only to the account it was started for.
#pragma once

#include "server/route_table.h"

namespace sivo::api::operator_routes {

server::RouteTable routes();

}  // namespace sivo::api::operator_routes
