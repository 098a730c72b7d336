#include "server/auth/account_profiles.h"

#include <nlohmann/json.hpp>
#include <string>

#include "server/settings_json.h"

namespace sivo::server::auth {

nlohmann::json load_account_profiles(db::Database& db, const RequestContext* ctx) {
  return load_setting_json_object(db, ctx, kAccountProfilesKey);
}

nlohmann::json account_profile_for(db::Database& db, const RequestContext* ctx, int64_t user_id) {
  const nlohmann::json profiles = load_account_profiles(db, ctx);
  const auto it = profiles.find(std::to_string(user_id));
  return it == profiles.end() ? nlohmann::json::object() : *it;
}

namespace {

Result<nlohmann::json> change_profile(db::Database& db, db::SettingsKeyLocks& locks,
                                      const RequestContext* ctx, int64_t user_id, const nlohmann::json& value,
                                      bool replace) {
  nlohmann::json stored;
  auto written = db::update_setting_document(db, locks, current_account_id(ctx), kAccountProfilesKey,
                                             [&](nlohmann::json& profiles) -> Status {
                                               if (!profiles.is_object()) profiles = nlohmann::json::object();
                                               nlohmann::json& entry = profiles[std::to_string(user_id)];
                                               if (replace || !entry.is_object())
                                                 entry = replace ? value : nlohmann::json::object();
                                               if (!replace) merge_json_objects(entry, value);
                                               stored = entry;
                                               return {};
                                             });
  if (!written) return std::unexpected(written.error());
  return stored;
}

}  // namespace

Result<nlohmann::json> store_account_profile(db::Database& db, db::SettingsKeyLocks& locks,
                                             const RequestContext* ctx, int64_t user_id,
                                             const nlohmann::json& profile) {
  return change_profile(db, locks, ctx, user_id, profile, true);
}

Result<nlohmann::json> patch_account_profile(db::Database& db, db::SettingsKeyLocks& locks,
                                             const RequestContext* ctx, int64_t user_id,
                                             const nlohmann::json& patch) {
  return change_profile(db, locks, ctx, user_id, patch, false);
}

nlohmann::json user_to_json(db::Database& db, const RequestContext* ctx, const nlohmann::json& user) {
  int64_t id = 0;
  if (user.is_object()) {
    const auto member = user.find("id");
    // An unsigned value above the signed range is no id of ours.
    if (member != user.end() && member->is_number_integer() &&
        (!member->is_number_unsigned() || member->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)))
      id = member->get<int64_t>();
  }
  nlohmann::json result = user.is_object() ? user : nlohmann::json::object();
  merge_json_objects(result, account_profile_for(db, ctx, id));
  if (!result.contains("display_name")) {
    const auto name = result.find("username");
    nlohmann::json display = name != result.end() && name->is_string() ? *name : nlohmann::json("");
    result["display_name"] = std::move(display);
    result["account_type"] = "sub";
  }
  return result;
}

}  // namespace sivo::server::auth
