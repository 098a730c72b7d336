// The phone hint of the generation and edit routes: a request from a phone (its client hint or its
// user agent) renders with the phone's device profile and the quality tier unless the body names
// them (presence decides, not value).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "http/message.h"

namespace sivo::api::media_routes {

void apply_mobile_device_profile(const http::Request& request, nlohmann::json& body);

}  // namespace sivo::api::media_routes
