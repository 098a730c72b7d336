// Turning a token subject (a user name) into the user id whose rows a request reads and writes,
// and which account holds a name. A name with a users row of its own is that account; the
// device's own account name, in any letter case, is user 1 otherwise, and so is every subject
// while the device has no account name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "db/database.h"

namespace sivo::server::auth {

// The user id of the subject: 1 for a blank subject; the `users` row with exactly that name when
// there is one (a name that is also the device's account name stays that account's: the device's
// name never takes another account's rows over); else 1 for the device's account name compared
// without ASCII case and for any subject while the `username` setting is blank; otherwise a new
// `users` row (after making sure the owner row holds id 1). The error is the database's text.
Result<int64_t> resolve_subject_user_id(db::Database& db, std::string_view subject);

// Whether a token's subject is the owner: "owner", or exactly the device's account name, unless
// another account's users row has that name.
bool subject_is_owner(db::Database& db, std::string_view subject);

// The account that already holds a name when names are compared without ASCII case (the account
// name rule admits ASCII only, so letter case is what makes two admitted names look alike).
struct NameHolder {
  int64_t account = 0;  // 1: the owner; 0: a name known only by its stored password
  std::string name;     // the name as that account has it
};
// Another account's users row first, then the owner's names (the device's account name and
// "owner"), then a name with a stored password (`local_password_` keys). Nothing when the name is
// free; the error is the database's text.
Result<std::optional<NameHolder>> account_holding_name(db::Database& db, std::string_view name);

// The subject that names an account, the way back of the above: the device's account name for the
// owner, the `users` row's name for another account; nothing for an unknown account or a blank name.
std::optional<std::string> account_subject_name(db::Database& db, int64_t account_id);

}  // namespace sivo::server::auth
