// POST /api/models/switch: makes a model the chat's active model (or the operator's model), keeps
// the matching agent record in step and, when asked and the model is an installed file that no
// lane serves, reloads the main lane with it in the background.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>
#include <utility>

#include "api/models/models_deps.h"
#include "http/message.h"

namespace sivo::api::models {

// The status and the JSON answer of one switch request body.
boost::asio::awaitable<std::pair<int, nlohmann::json>> switch_model(const ModelsDeps& deps,
                                                                    const nlohmann::json& body);

boost::asio::awaitable<http::Response> post_models_switch(http::Request& request, const ModelsDeps& deps);

}  // namespace sivo::api::models
