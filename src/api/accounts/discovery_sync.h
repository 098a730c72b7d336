// The account sync with the discovery service that every successful sign-in or registration
// starts without waiting for it. Without a configured discovery address it only says so; with
// one, it signs the account in there as a job of the node's blocking pool (which joins it when the
// node stops) and reports a failure as non-fatal. Registering the device and merging the listed
// peers belong to the device mesh and are not done here.
#pragma once

#include <string>

#include "api/accounts/accounts_deps.h"

namespace sivo::api::accounts {

// Where the node has no blocking pool (served without a runtime), the sign-in runs before the
// call returns.
void start_discovery_account_sync(const AccountsDeps& deps, const std::string& username,
                                  const std::string& password, const std::string& email, bool registering);

}  // namespace sivo::api::accounts
