// Setting this device up with the discovery service: POST /api/discovery/bootstrap (the owner
// stores a finder address, signs in there, registering the account first when asked, stores the
// service's token, registers this device's endpoint and merges the account's other devices into
// the mesh peer list) and GET /api/discovery/status (finder and account-service addresses,
// whether a token is held (never the token), this device's endpoints), and PUT /settings/domain
// (the account's domain record, its tunnel token kept sealed and never answered; the owner's record
// turns the node's LAN discovery on and off at once). A finder address must be https, or http
// towards this machine. The service calls run on the blocking pool.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "api/accounts/accounts_deps.h"
#include "core/env.h"
#include "server/route_table.h"

namespace sivo::api::accounts {

server::RouteTable discovery_setup_routes(const std::shared_ptr<const AccountsDeps>& deps);

}  // namespace sivo::api::accounts
