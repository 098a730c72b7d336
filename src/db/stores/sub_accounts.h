// Sub-accounts: the links in `sub_accounts` from an account to the further local users it created.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "db/database.h"

namespace sivo::db {

struct SubAccountRow {
  int64_t id = 0;
  std::string username;
  std::string added_at;  // the link's created_at text
};

// The users linked to `owner_id`, in the order the database gives them; the error is SQLite's
// message.
Result<std::vector<SubAccountRow>> list_sub_account_rows(Database& db, int64_t owner_id);

// Links `sub_user_id` to `owner_id`; an existing link is left as it is.
Status link_sub_account(Database& db, int64_t owner_id, int64_t sub_user_id);

// Removes the link of `sub_user_id` to `owner_id`; the number of links removed (0 or 1).
Result<int64_t> unlink_sub_account(Database& db, int64_t owner_id, int64_t sub_user_id);

// Whether `sub_user_id` is linked to `owner_id`.
Result<bool> is_sub_account_of(Database& db, int64_t owner_id, int64_t sub_user_id);

}  // namespace sivo::db
