// Which settings travel between an account's devices. Only preference keys on one short list do;
// everything else (the signing secret, the token version, passwords, the discovery token, peer
// tokens, endpoints, security events, domain settings, provider keys and addresses, this device's
// own model and lane state) stays on the device that holds it, in the feed and on a peer's push.
#pragma once

#include <string_view>

namespace sivo::db {

// True for the account preference keys that the sync log carries and a peer's push may write.
bool is_syncable_setting_key(std::string_view key);

}  // namespace sivo::db
