// The access checks of the model routes, as the shared token checks of the server make them: the
// owner test with the refusal of owner-only routes, and "local host or auth" with its refusal body.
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
// Nothing for the owner; for anyone else the 403 answer of a route that changes or reaches what is
// the whole device's (its fallback map, calls to any provider address).
std::optional<http::Response> refuse_unless_owner(const server::auth::TokenKeys& keys,
                                                  const http::Request& request);
// Nothing when the request may go on (the owner's own machine, or any valid bearer token);
// otherwise the refusal body (the model routes answer it with status 200).
std::optional<nlohmann::json> local_host_or_auth(const server::auth::TokenKeys& keys,
                                                 const http::Request& request);

}  // namespace sivo::api::common
