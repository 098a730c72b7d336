// Retiring access tokens. The device-wide token version: every access token carries the value
// current at its issue and stops verifying once the value changes, so raising it signs out every
// session of every account at once, which only the owner may do. One account's own tokens are
// retired by revoking its device grants, which every token issued to an account other than the
// owner is bound to. A paired device's peer token is checked by its grant alone, so neither ends
// a pairing.
#pragma once

#include <cstdint>

#include "core/result.h"
#include "db/database.h"

namespace sivo::server::auth {

// The `token_version` setting, trimmed, as a signed 64-bit integer; 0 when missing or not one.
// Read afresh on every call.
int64_t current_token_version(db::Database& db);

// Writes the current value plus one and returns it. A failed write is ignored (the value returned
// is the one that was meant).
int64_t bump_token_version(db::Database& db);

// Retires the sessions of the caller's account: for the owner, every token of every account (the
// device-wide version goes up, which also reaches the owner's tokens that carry no grant); for any
// other account, only the tokens bound to its own grants. The peer tokens of paired devices are no
// sessions and stay (they live by their grants, which unpairing revokes). The device-wide version
// afterwards; the error is the database's text.
Result<int64_t> retire_account_tokens(db::Database& db, int64_t account_id, bool owner,
                                      int64_t now_unix_seconds);

}  // namespace sivo::server::auth
