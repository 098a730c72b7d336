// The swarm settings page: the fixed schema of its fields, the account's stored settings with
// every credential masked, the owner's shallow merge-and-save (credentials sealed at rest with the
// provider key vault), and the connection test of a key, a bot token or the mail server.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "server/route_table.h"

namespace sivo::api::swarm_routes {

server::RouteTable settings_routes();

// True for a settings key whose value is a credential: one naming a key, token, password or
// secret (letters in any case), or one the integrations keep sealed.
bool is_swarm_secret_key(std::string_view key);

// The object with every credential that holds a non-empty text shown as "****".
nlohmann::json mask_swarm_secrets(nlohmann::json settings);

}  // namespace sivo::api::swarm_routes
