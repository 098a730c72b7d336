// Turning a token subject (a user name) into the user id whose rows a request reads and writes.
// The device's own account name, in any letter case, is user 1, and so is every subject while the
// device has no account name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "db/database.h"

namespace sivo::server::auth {

// The user id of the subject: 1 for a blank subject, for any subject while the `username` setting
// is blank, and for that name compared without ASCII case; otherwise the `users` row with exactly
// that name, created when missing (after making sure the owner row holds id 1). The error is the
// database's text.
Result<int64_t> resolve_subject_user_id(db::Database& db, std::string_view subject);

// The subject that names an account, the way back of the above: the device's account name for the
// owner, the `users` row's name for another account; nothing for an unknown account or a blank name.
std::optional<std::string> account_subject_name(db::Database& db, int64_t account_id);

}  // namespace sivo::server::auth
