// The two access checks the model routes use, until the shared token checks of the server land:
// the owner (a direct loopback peer without forwarded-client headers) and "local host or auth"
// with its refusal body.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>

#include "http/message.h"

namespace sivo::api::models {

bool owner_request(const http::Request& request);
// Nothing when the request may go on; otherwise the refusal body (answered with status 200).
std::optional<nlohmann::json> local_host_or_auth(const http::Request& request);

}  // namespace sivo::api::models
