// The workflow entry (POST /api/workflow: a task fanned out to role branches and a synthesis, run
// in the background for the caller) and the flows view: every piece of the caller's background
// work in one list (swarm jobs, the current operator job, the background task list), one flow in
// detail, and cancel, pause and resume of a swarm job or cancel of the operator job.
#pragma once

#include "server/route_table.h"

namespace sivo::api::agents_routes {

server::RouteTable workflow_routes();

}  // namespace sivo::api::agents_routes
