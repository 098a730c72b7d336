#include "api/accounts/account_making.h"

#include "api/accounts/account_routes.h"
#include "core/request_context.h"
#include "core/text.h"
#include "db/stores/sub_accounts.h"
#include "server/auth/passwords.h"
#include "server/auth/token_checks.h"

namespace sivo::api::accounts {
namespace {

constexpr std::string_view kHeldByAnother = "That username belongs to another account.";

std::optional<std::string> sub_account_refusal(const AccountsDeps& deps, const http::Request& request,
                                               std::string_view name) {
  if (auto refused = account_making_refusal(deps, request, /*owner_in_person=*/true)) return refused;
  if (text::trim(name).empty()) return "username required";
  const NewAccountName checked = check_new_account_name(deps, name);
  switch (checked.verdict) {
    case NewAccountName::Verdict::free:
      return std::nullopt;
    case NewAccountName::Verdict::invalid:
      return std::string(server::auth::kUsernameRuleMessage);
    case NewAccountName::Verdict::error:
      return checked.error;
    case NewAccountName::Verdict::held:
      break;
  }
  const auto& holder = *checked.holder;
  if (holder.account == kOwnerAccountId) return "That username is reserved.";
  // Only the very sub-account of hers, by its own spelling, is made again.
  if (holder.account == 0 || holder.name != name) return std::string(kHeldByAnother);
  auto linked = db::is_sub_account_of(*deps.database, current_account_id(&request.context), holder.account);
  if (!linked) return linked.error().message;
  if (!*linked) return std::string(kHeldByAnother);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> account_making_refusal(const AccountsDeps& deps, const http::Request& request,
                                                  bool owner_in_person) {
  if (current_account_id(&request.context) != kOwnerAccountId) return std::string(kOnlyOwnerMakesAccounts);
  if (owner_in_person && !server::auth::is_owner_request(deps.keys(), request))
    return std::string(kOnlyOwnerMakesAccounts);
  return std::nullopt;
}

NewAccountName check_new_account_name(const AccountsDeps& deps, std::string_view name) {
  NewAccountName out;
  if (!server::auth::is_valid_username(name)) {
    out.verdict = NewAccountName::Verdict::invalid;
    return out;
  }
  auto holder = server::auth::account_holding_name(*deps.database, name);
  if (!holder) {
    out.verdict = NewAccountName::Verdict::error;
    out.error = holder.error().message;
    return out;
  }
  if (*holder) {
    out.verdict = NewAccountName::Verdict::held;
    out.holder = std::move(**holder);
  }
  return out;
}

Result<int64_t> create_checked_sub_account(const AccountsDeps& deps, const http::Request& request,
                                           std::string_view name) {
  const auto held = deps.auth.settings_locks.lock({current_account_id(&request.context), "sub_accounts"});
  if (auto refused = sub_account_refusal(deps, request, name)) return fail(*refused);
  return create_sub_account(*deps.database, request.context, name);
}

}  // namespace sivo::api::accounts
