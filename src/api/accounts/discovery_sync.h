// The account sync with the discovery service that every successful sign-in or registration
// starts without waiting for it. Without a configured discovery address it only says so. With
// one, as a job of the node's blocking pool (which joins it when the node stops): the first address
// becomes the device's finder, the account signs in there (after registering it there when the run
// follows a registration and the sign-in is refused), and on success the service's token is stored
// for that account, the listed devices join the mesh peer list and this device registers its
// endpoint. The device-wide account name is never written here: whether an account names the
// device's owner is the sign-in's and the registration's decision alone (a remote import on an
// unowned device must not make the discovery account the owner). Every failure is a line of the log
// and ends the run; none touches the sign-in that started it.
#pragma once

#include <string>

#include "api/accounts/accounts_deps.h"

namespace sivo::api::accounts {

// Where the node has no blocking pool (served without a runtime), the run ends before the call
// returns.
void start_discovery_account_sync(const AccountsDeps& deps, const std::string& username,
                                  const std::string& password, const std::string& email, bool registering);

}  // namespace sivo::api::accounts
