// POST /api/models/switch: the owner's switch of the chat's active model (or the operator's model)
// through the node's one switch (lanes/model_switch.h).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>
#include <utility>

#include "api/models/models_deps.h"
#include "http/message.h"
#include "lanes/model_switch.h"

namespace sivo::api::models {

// The node's lanes as the switch reads them.
lanes::ModelSwitchLanes switch_lanes(const ModelsDeps& deps);

boost::asio::awaitable<http::Response> post_models_switch(http::Request& request, const ModelsDeps& deps);

}  // namespace sivo::api::models
