// GET /api/models/active: which model the chat uses and how its runtime stands: the active and
// the loaded model, the runtime's engine, port, health and readiness, the VRAM budget, and the
// chat's context window (wanted, allowed, run by the backend, and in force).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "api/models/models_deps.h"
#include "http/message.h"

namespace sivo::api::models {

// The answer object for the node as it stands (the access check is the handler's).
boost::asio::awaitable<nlohmann::json> active_model_status(const ModelsDeps& deps);

boost::asio::awaitable<http::Response> get_active_model(http::Request& request, const ModelsDeps& deps);

}  // namespace sivo::api::models
