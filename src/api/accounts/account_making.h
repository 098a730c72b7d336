// The one rule of every way this device makes a further account (a sub-account through
// /accounts/sub, /api/sub-accounts or /auth/create-user, an invitation, a join): who may make it
// and under which name. Registration uses the same name check.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "api/accounts/accounts_deps.h"
#include "core/result.h"
#include "http/message.h"
#include "server/auth/subject_user.h"

namespace sivo::api::accounts {

inline constexpr std::string_view kOnlyOwnerMakesAccounts =
    "Only the owner of this device can create accounts.";

// Accounts are made under the owner's account alone: a request acting for any other account is
// refused. `owner_in_person` asks for the owner herself (a sub-account, an invitation); a join
// needs only that it acts for no other account, its invitation being the owner's consent.
// Nothing when the request may go on, else the refusal text.
std::optional<std::string> account_making_refusal(const AccountsDeps& deps, const http::Request& request,
                                                  bool owner_in_person);

// What the name rule says of a new account's name: the user-name rule first, then whether an
// account already holds the name in any letter case (`server::auth::account_holding_name`).
struct NewAccountName {
  enum class Verdict { free, invalid, held, error };
  Verdict verdict = Verdict::free;
  std::optional<server::auth::NameHolder> holder;  // for `held`
  std::string error;                               // for `error`: the database's text
};
NewAccountName check_new_account_name(const AccountsDeps& deps, std::string_view name);

// Makes `name` a sub-account of the current account, or finds the sub-account it already is,
// under the rule: only the owner (in person), a name that passes the user-name rule, never a name
// that stands for the owner ("That username is reserved.") and never one another account holds
// in any letter case ("That username belongs to another account."): a password written for it
// would otherwise become that account's. The check and the creation hold one lock of the
// account's sub-accounts, so two requests cannot both pass the check for one new name. Its user id.
Result<int64_t> create_checked_sub_account(const AccountsDeps& deps, const http::Request& request,
                                           std::string_view name);

}  // namespace sivo::api::accounts
