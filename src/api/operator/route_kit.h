// What the operator's route families share: the environment the node's operator runs with.
#pragma once

#include "core/env.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::api::operator_routes {

// The operator's environment when its services were given one (tests, the daemon), else the
// process's.
const Env& node_env(server::AppState& state);

}  // namespace sivo::api::operator_routes
