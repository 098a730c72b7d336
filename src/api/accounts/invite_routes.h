// Account invites: a signed-in user creates an invite (POST /accounts/invite), lists them (GET
// /accounts/invites), and the invited person redeems one (POST /accounts/join) to become a
// sub-account of the account that was current. The list is the account's `account_invites`
// document; every change of it, a whole join included, holds that document's lock, so an invite is
// redeemed at most once and concurrent creations all survive.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>

#include "api/accounts/accounts_deps.h"
#include "server/route_table.h"

namespace sivo::api::accounts {

// 72 hours.
inline constexpr int64_t kDefaultInviteHours = 72;

// Whether the record can still be redeemed at `now`: not used, and its created_at plus
// expires_hours hours (saturating, never wrapping) lies after `now`. A record without a readable
// created_at or expires_hours counts as expired.
bool invite_is_open(const nlohmann::json& record, int64_t now_unix_seconds);

server::RouteTable invite_routes(const std::shared_ptr<const AccountsDeps>& deps);

}  // namespace sivo::api::accounts
