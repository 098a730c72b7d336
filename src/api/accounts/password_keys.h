// Where the passwords of local accounts live: the device-wide settings key `local_password_`
// followed by the account name as sent, and for the name "owner" also `local_password`, the
// device owner's key that is kept equal to it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "db/database.h"

namespace sivo::api::accounts {

// The password key of a name (no trimming, no case folding).
std::string password_key(std::string_view name);
// The stored value of the name: its own key, or for "owner" without one the owner key. Nothing
// when neither exists.
std::optional<std::string> stored_password(db::Database& db, std::string_view name);
// Writes the hash to the name's key and, for "owner", to the owner key too. A failed write is
// ignored.
void store_password_hash(db::Database& db, std::string_view name, std::string_view hash);

}  // namespace sivo::api::accounts
