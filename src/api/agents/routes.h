// The agents route family: the account's agents (list, create, read, change, remove), their run
// history, and the assignment of a task to an agent, which runs in the background as an operator
// job or one direct answer of the device's model and ends with the agent idle again.
#pragma once

#include "server/route_table.h"

namespace sivo::api::agents_routes {

server::RouteTable routes();

}  // namespace sivo::api::agents_routes
