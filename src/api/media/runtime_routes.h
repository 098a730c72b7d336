// The owner's control of the node's media runtime: its release (so that a media worker outside
// this process can take the GPU and the port) and its restart, optionally with another installed
// model.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "server/route_table.h"

namespace sivo::api::media_routes {

// The model a restart asks for: "model" when the key is present, else "model_filename"; a string
// that is not blank once trimmed, else none (the present key decides even when it is no string).
std::optional<std::string> restart_model_request(const nlohmann::json& body);

server::RouteTable runtime_routes();

}  // namespace sivo::api::media_routes
