// What the owner's machine routes (system, computer) share: the node's data folder and the audit
// entry of an action the owner took through a route.
#pragma once

#include <filesystem>
#include <string_view>

#include "server/app_state.h"

namespace sivo::api::common {

// The folder of the node's database file; empty while the database runs in memory or is absent.
std::filesystem::path node_data_dir(const server::AppState& state);
// One route audit entry of the owner's action `tool`, stamped with the account layer's clock.
void audit_owner_action(server::AppState& state, std::string_view tool, std::string_view summary);

}  // namespace sivo::api::common
