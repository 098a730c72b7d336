// Account profiles: the per-account settings key `account_profiles`, a JSON object that holds, under
// each user id in decimal text, the profile (display name, account type, permissions...) that the
// account keeps for that user; and the form in which the account routes show a user with it.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "core/request_context.h"
#include "core/result.h"
#include "db/database.h"
#include "db/settings_document.h"

namespace sivo::server::auth {

inline constexpr std::string_view kAccountProfilesKey = "account_profiles";

// The current account's profile map; an empty object when missing, unreadable or not an object.
nlohmann::json load_account_profiles(db::Database& db, const RequestContext* ctx);

// A copy of the profile stored for the user; an empty object when there is none. A stored value
// that is not an object is returned as it is.
nlohmann::json account_profile_for(db::Database& db, const RequestContext* ctx, int64_t user_id);

// Sets the profile the current account keeps for the user: the whole entry replaced (`store`) or
// the patch's members copied over the entry (`patch`, an entry that is not an object starting
// empty). One read-change-write under the account's lock of `account_profiles`. The stored entry;
// the error is the database's text.
Result<nlohmann::json> store_account_profile(db::Database& db, db::SettingsKeyLocks& locks,
                                             const RequestContext* ctx, int64_t user_id,
                                             const nlohmann::json& profile);
Result<nlohmann::json> patch_account_profile(db::Database& db, db::SettingsKeyLocks& locks,
                                             const RequestContext* ctx, int64_t user_id,
                                             const nlohmann::json& patch);

// The user (an object with at least `id` and `username`) with its profile laid over it. Without a
// `display_name` after that, the user name (or "") becomes the display name and the account type
// is "sub". A user that is not an object counts as an empty one.
nlohmann::json user_to_json(db::Database& db, const RequestContext* ctx, const nlohmann::json& user);

}  // namespace sivo::server::auth
