// The node's background tasks that the route families own: the same-account pairing offers and
// the resume of followed hand-offs.
#pragma once

#include "server/task_runner.h"

namespace sivo::api {

// A pass of same-account pairing offers every SIVO_MESH_SYNC_INTERVAL_SECS, the first after
// SIVO_MESH_SYNC_START_SECS.
server::BackgroundTask same_account_pairing_task();

// Once after a start: the hand-offs this device still followed are followed again from where
// their reading got to.
server::BackgroundTask resume_followed_handoffs_task();

}  // namespace sivo::api
