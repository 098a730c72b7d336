// The node's background tasks that the route families own: the same-account pairing offers.
#pragma once

#include "server/task_runner.h"

namespace sivo::api {

// A pass of same-account pairing offers every SIVO_MESH_SYNC_INTERVAL_SECS, the first after
// SIVO_MESH_SYNC_START_SECS.
server::BackgroundTask same_account_pairing_task();

}  // namespace sivo::api
