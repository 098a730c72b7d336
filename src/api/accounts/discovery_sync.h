// The account sync with the discovery service that every successful sign-in or registration
// starts without waiting for it. Without a configured discovery address it only says so; with
// one, it signs the account in there on a thread of its own and reports a failure as non-fatal.
// Registering the device and merging the listed peers belong to the device mesh and are not done
// here.
#pragma once

#include <string>

namespace sivo::server {
struct AppState;
}

namespace sivo::api::accounts {

void start_discovery_account_sync(server::AppState& state, const std::string& username,
                                  const std::string& password, const std::string& email, bool registering);

}  // namespace sivo::api::accounts
