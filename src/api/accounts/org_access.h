// How the organisation routes reach the node's organisation list, which every account of the node
// shares (always under the list's lock, so a brain lock taken by one agent cannot be taken by
// another at the same moment), the brain routes' common start, and the body readers and error
// answer they share.
#pragma once

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "api/accounts/account_list.h"
#include "api/accounts/accounts_deps.h"
#include "api/accounts/organizations.h"
#include "api/common/route_deps.h"
#include "http/message.h"
#include "server/route_table.h"

namespace sivo::api::accounts {

// {"detail": message} with the status.
http::Response org_error(int status, std::string_view message);

// The member when the body is an object and the member a string.
std::optional<std::string> optional_text(const nlohmann::json& body, std::string_view name);
// The member whatever its type (null included) when the body is an object and has it.
std::optional<nlohmann::json> any_member(const nlohmann::json& body, std::string_view name);

// The value is one of `allowed` (exact comparison).
inline bool is_one_of(std::string_view value, std::initializer_list<std::string_view> allowed) {
  return std::ranges::find(allowed, value) != allowed.end();
}

// A brain route's row, served below both /api/org-brain/{id} and /api/orgs/{id}/brain.
server::RouteRow brain_route_row(const std::shared_ptr<const AccountsDeps>& deps, const char* method,
                                 const std::string& tail, common::DepsHandler<AccountsDeps> handler);

// Runs `work` on the node's organisation list (the `orgs` setting of the owner's account) under its
// lock; the list is written back only when `work` sets `save` (see account_list.h).
http::Response change_orgs(const AccountsDeps& deps, const AccountListWork& work);

// A brain route's caller: the identity its membership was judged for (by account), whether that
// member is an administrator ("owner" or "admin"), and the current account.
struct BrainCaller {
  OrgIdentity identity;
  bool admin = false;
  int64_t account_id = 0;
};
enum class BrainAccess { member, admin };
// The common start of the brain routes: the caller must be the device's user or hold a valid
// token (401), the organisation `{id}` must exist with the caller's account among its members (404
// "Organization not found" otherwise: another account's organisation is not shown to exist), and
// the caller must be an administrator for `BrainAccess::admin` (403 "Admin access required"). Then `work`
// runs on the record under the list's lock; the list is written back when it sets `save`.
using BrainWork = std::function<http::Response(nlohmann::json& org, const BrainCaller& caller, bool& save)>;
http::Response with_org_brain(const AccountsDeps& deps, const http::Request& request, BrainAccess access,
                              const BrainWork& work);

}  // namespace sivo::api::accounts
