// A list that an account keeps whole as one JSON array under one of its settings keys (`orgs`,
// `connections`): every read-change-write holds the lock of (account, key), so concurrent changes
// all survive, and a refused request writes nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string_view>

#include "api/accounts/accounts_deps.h"
#include "http/message.h"

namespace sivo::api::accounts {

// Runs `work` on the current account's list under `key` (a missing value, or one that is not a JSON
// array, reads as empty) under the list's lock; the list is written back only when `work` sets
// `save`. A failed write is not reported: the answer is `work`'s.
using AccountListWork = std::function<http::Response(nlohmann::json& list, bool& save)>;
http::Response change_account_list(const AccountsDeps& deps, const http::Request& request,
                                   std::string_view key, const AccountListWork& work);
// The same on the list of the account `account_id` (1: the owner's).
http::Response change_account_list(const AccountsDeps& deps, int64_t account_id, std::string_view key,
                                   const AccountListWork& work);

}  // namespace sivo::api::accounts
