// The current account's connections to outside accounts (its `connections` list): GET and POST
// /api/connections, PUT and DELETE /api/connections/{id}, PUT /api/connections/{id}/permissions
// and the readiness test POST /api/connections/{id}/test. A record names the environment variable
// that holds its credential; the credential itself is never stored, copied or shown. Every route
// needs the device's user or a valid token; each change holds the list's lock.
#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "api/accounts/accounts_deps.h"
#include "core/env.h"
#include "server/route_table.h"

namespace sivo::api::accounts {

// The record's id is a non-negative integer whose decimal text is `id`, or a string equal to it.
bool connection_id_matches(const nlohmann::json& record, std::string_view id);

// Whether a connection looks usable: its platform's rule on whether its credential variable holds
// something (and, for e-mail, a mail host), with the message the test answers.
struct ConnectionReadiness {
  bool ready = false;
  std::string message;
};
ConnectionReadiness connection_readiness(const nlohmann::json& record, const Env& env);

server::RouteTable connection_routes(const std::shared_ptr<const AccountsDeps>& deps);

}  // namespace sivo::api::accounts
