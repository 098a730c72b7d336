// The access checks of the model routes, as the shared token checks of the server make them: the
// owner test, and "local host or auth" with its refusal body. A route only the owner may use is an
// owner row of its route table, refused before its handler runs.
// None admits a request for coming from the loopback address alone.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>

#include "http/message.h"
#include "server/auth/token_checks.h"

namespace sivo::api::common {

// The owner: a valid "app" token of the device's account, or the owner's own machine (a direct
// local request carrying the local key).
bool owner_request(const server::auth::TokenKeys& keys, const http::Request& request);
// Nothing when the request may go on (the owner's own machine, or any valid bearer token);
// otherwise the refusal body (the model routes answer it with status 200).
std::optional<nlohmann::json> local_host_or_auth(const server::auth::TokenKeys& keys,
                                                 const http::Request& request);

}  // namespace sivo::api::common
