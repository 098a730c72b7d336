// What the memory route family uses of its node: the database, this device's id (forgets are
// journalled under it) and the token keys that tell the owner's requests.
#pragma once

#include <optional>
#include <string>

#include "db/database.h"
#include "server/auth/token_checks.h"

namespace sivo::api::memory {

struct MemoryDeps {
  db::Database* database = nullptr;
  std::string device_id;
  std::optional<server::auth::TokenKeys> keys;  // none: no request counts as the owner's
};

}  // namespace sivo::api::memory
