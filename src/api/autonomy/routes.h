// The autonomy route family: the autonomy level and the daemon switch with their status, the
// autonomy actions, the account's tasks and scheduled tasks, its goals and its issues.
#pragma once

#include "server/route_table.h"

namespace sivo::api::autonomy_routes {

server::RouteTable routes();

}  // namespace sivo::api::autonomy_routes
