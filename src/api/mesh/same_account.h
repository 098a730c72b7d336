// Pairing without a code between devices signed in to one account at the discovery service: the
// offering side (a pass over the account's listed devices that lack a live token from us, each
// offered at most every 10 minutes) and the receiving route, which confirms with the service that
// the offering device is the account's, proves the offered token by calling the device back with
// it, and answers with a token of its own.
#pragma once

#include <memory>
#include <string_view>

#include "api/mesh/mesh_deps.h"
#include "http/message.h"

namespace sivo::api::mesh_routes {

// POST /api/mesh/pair/account {"device_id", "peer_token", "device_name"}.
http::Response receive_account_pairing(http::Request& request, const MeshDeps& deps);

// Whether a stored token (a signed token's text) runs out within 30 days of `now` or cannot be read.
bool token_expires_within_30_days(std::string_view token, int64_t now_unix_seconds);

// One pass of offers for the device's account; the number of devices paired. Blocking.
int offer_account_pairings(const MeshDeps& deps);

}  // namespace sivo::api::mesh_routes
