// What the operator's route families share: the JSON answer and the environment the node's operator
// runs with.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "core/env.h"
#include "http/message.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::api::operator_routes {

http::Response json_answer(int status, const nlohmann::json& body);

// The operator's environment when its services were given one (tests, the daemon), else the
// process's.
const Env& node_env(server::AppState& state);

}  // namespace sivo::api::operator_routes
