// The device-wide token version: every access token carries the value current at its issue and
// stops verifying once the value changes, so raising it signs out every session at once.
#pragma once

#include <cstdint>

#include "db/database.h"

namespace sivo::server::auth {

// The `token_version` setting, trimmed, as a signed 64-bit integer; 0 when missing or not one.
// Read afresh on every call.
int64_t current_token_version(db::Database& db);

// Writes the current value plus one and returns it. A failed write is ignored (the value returned
// is the one that was meant).
int64_t bump_token_version(db::Database& db);

}  // namespace sivo::server::auth
