// The discovery relay: the routes under /discovery/ pass a request to the discovery finder on this
// machine (127.0.0.1, the node's finder port, plain HTTP) and its answer back, so a page or a
// peer that reaches this server reaches that finder through it. These are the routes where a
// peer's token is accepted; the token itself is this server's and never goes on to the finder.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "api/accounts/accounts_deps.h"
#include "server/route_table.h"

namespace sivo::api::accounts {

server::RouteTable discovery_relay_routes(const std::shared_ptr<const AccountsDeps>& deps);

}  // namespace sivo::api::accounts
