#include "api/accounts/invite_routes.h"

#include <charconv>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "api/accounts/account_making.h"
#include "api/accounts/account_routes.h"
#include "api/accounts/blocking_answer.h"
#include "api/accounts/password_keys.h"
#include "api/accounts/request_body.h"
#include "api/common/route_deps.h"
#include "core/text.h"
#include "db/settings_document.h"
#include "db/stores/users.h"
#include "server/auth/account_profiles.h"
#include "server/auth/crypto_kit.h"
#include "server/auth/passwords.h"
#include "server/auth/token_checks.h"
#include "server/blocking_work.h"

namespace sivo::api::accounts {
namespace auth = server::auth;
namespace {

constexpr std::string_view kInvitesKey = "account_invites";

http::Response auth_required_ok_status() {
  return json_response(200, {{"error", std::string(auth::kAuthRequiredMessage)}});
}

nlohmann::json as_list(const nlohmann::json& document) {
  return document.is_array() ? document : nlohmann::json::array();
}

std::optional<int64_t> integer_in_range(const nlohmann::json& value) {
  if (!value.is_number_integer()) return std::nullopt;
  if (value.is_number_unsigned()) {
    const auto u = value.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  return value.get<int64_t>();
}

// a + b * 3600 clamped to the 64-bit range: an invite of i64-max hours never expires, and one of
// i64-min hours has always expired.
int64_t saturating_expiry(int64_t created_at, int64_t hours) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  int64_t seconds = 0;
  if (__builtin_mul_overflow(hours, int64_t{3600}, &seconds)) seconds = hours > 0 ? kMax : kMin;
  int64_t expiry = 0;
  if (__builtin_add_overflow(created_at, seconds, &expiry)) expiry = seconds > 0 ? kMax : kMin;
  return expiry;
}

http::Response create_invite(http::Request& request, const AccountsDeps& deps) {
  if (!auth::bearer_token_user(deps.keys(), request.headers)) return auth_required_ok_status();
  // A redeemed invitation makes an account: only the owner hands them out.
  if (auto refused = account_making_refusal(deps, request, /*owner_in_person=*/true))
    return json_response(200, {{"error", *refused}, {"ok", false}});
  const auto body = read_json_body(request);
  if (!body) return bad_json_body_response();
  nlohmann::json record = {{"created_at", std::to_string(deps.auth.now_seconds())},
                           {"display_name", text_member(*body, "display_name")},
                           {"expires_hours", kDefaultInviteHours},
                           {"permissions", nlohmann::json::object()},
                           {"token", auth::uuid_v4_simple()},
                           {"used", false}};
  if (body->is_object()) {
    if (auto it = body->find("permissions"); it != body->end()) record["permissions"] = *it;
    if (auto it = body->find("expires_hours"); it != body->end())
      if (auto hours = integer_in_range(*it)) record["expires_hours"] = *hours;
  }
  auto saved = db::update_setting_document(*deps.database, deps.auth.settings_locks,
                                           current_account_id(&request.context), kInvitesKey,
                                           [&](nlohmann::json& list) -> Status {
                                             list = as_list(list);
                                             list.push_back(record);
                                             return {};
                                           });
  if (!saved) return json_response(200, {{"error", saved.error().message}, {"ok", false}});
  return json_response(200, {{"invite", record}, {"ok", true}});
}

http::Response list_invites(http::Request& request, const AccountsDeps& deps) {
  if (!auth::bearer_token_user(deps.keys(), request.headers)) return auth_required_ok_status();
  return json_response(
      200, {{"invites", as_list(db::read_setting_document(
                            *deps.database, current_account_id(&request.context), kInvitesKey))}});
}

// Why a join may not take `name`: the user-name rule, or a name an account already holds in any
// letter case. Nothing when it may.
std::optional<std::string> join_name_refusal(const AccountsDeps& deps, const std::string& name) {
  const NewAccountName checked = check_new_account_name(deps, name);
  switch (checked.verdict) {
    case NewAccountName::Verdict::free:
      return std::nullopt;
    case NewAccountName::Verdict::invalid:
      return std::string(auth::kUsernameRuleMessage);
    case NewAccountName::Verdict::held:
      return "That username is reserved.";
    case NewAccountName::Verdict::error:
      return checked.error;
  }
  return checked.error;
}

http::Response join(http::Request& request, const AccountsDeps& deps) {
  const auto body = read_json_body(request);
  if (!body) return bad_json_body_response();
  const std::string token(text::trim(text_member(*body, "invite_token")));
  const std::string name(text::trim(text_member(*body, "username")));
  if (token.empty() || name.empty())
    return json_response(200, {{"error", "invite_token and username required"}, {"ok", false}});
  // A join made under another account (its bearer token) would make the account under that one.
  if (auto refused = account_making_refusal(deps, request, /*owner_in_person=*/false))
    return json_response(200, {{"error", *refused}, {"ok", false}});
  const int64_t now = deps.auth.now_seconds();
  int64_t new_id = 0;
  // The whole redemption holds the invite list's lock: of two joins with one token, the second
  // finds the invite used.
  auto joined = db::update_setting_document(
      *deps.database, deps.auth.settings_locks, current_account_id(&request.context), kInvitesKey,
      [&](nlohmann::json& list) -> Status {
        list = as_list(list);
        nlohmann::json* found = nullptr;
        for (auto& record : list) {
          if (record.is_object() && record.value("token", nlohmann::json()) == token &&
              invite_is_open(record, now)) {
            found = &record;
            break;
          }
        }
        if (!found) return fail("invite not found");
        if (auto refused = join_name_refusal(deps, name)) return fail(*refused);
        auto id = create_sub_account(*deps.database, request.context, name);
        if (!id) return std::unexpected(id.error());
        new_id = *id;
        const std::string password = text_member(*body, "password");
        if (!text::trim(password).empty())
          store_password_hash(*deps.database, name, auth::hash_password(password));
        nlohmann::json display = name;
        if (auto it = body->find("display_name"); it != body->end() && it->is_string())
          display = *it;
        else if (auto inv = found->find("display_name"); inv != found->end() && inv->is_string())
          display = *inv;
        const auto quota = body->find("resource_quota");
        const auto permissions = found->find("permissions");
        const nlohmann::json profile = {
            {"account_type", "sub"},
            {"created_at", std::to_string(now)},
            {"display_name", display},
            {"invite_token", token},
            {"permissions", permissions != found->end() ? *permissions : nlohmann::json::object()},
            {"resource_quota", quota != body->end() ? *quota : nlohmann::json::object()}};
        (void)auth::store_account_profile(*deps.database, deps.auth.settings_locks, &request.context, new_id,
                                          profile);
        (*found)["used"] = true;
        (*found)["used_by"] = new_id;
        return {};
      });
  // A redemption whose account exists but whose list write failed still answers ok: the account
  // is there and signs in.
  if (!joined && new_id == 0) return json_response(200, {{"error", joined.error().message}, {"ok", false}});
  return json_response(200, {{"id", new_id}, {"ok", true}, {"username", name}});
}

}  // namespace

bool invite_is_open(const nlohmann::json& record, int64_t now_unix_seconds) {
  if (!record.is_object()) return false;
  if (auto used = record.find("used"); used != record.end() && *used == true) return false;
  const auto created = record.find("created_at");
  const auto hours = record.find("expires_hours");
  if (created == record.end() || !created->is_string() || hours == record.end()) return false;
  const auto hour_count = integer_in_range(*hours);
  const std::string& text = created->get_ref<const std::string&>();
  int64_t created_at = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), created_at);
  if (!hour_count || error != std::errc() || end != text.data() + text.size()) return false;
  return saturating_expiry(created_at, *hour_count) > now_unix_seconds;
}

server::RouteTable invite_routes(const std::shared_ptr<const AccountsDeps>& deps) {
  using common::with_deps;
  return {
      {.method = "POST",
       .path = "/accounts/invite",
       .handler = with_deps(deps, answer_off_io<create_invite>)},
      {.method = "GET",
       .path = "/accounts/invites",
       .handler = with_deps(deps, answer_off_io<list_invites>)},
      {.method = "POST",
       .path = "/accounts/join",
       .handler = with_deps(deps, answer_off_io<join>),
       .access = server::RouteAccess::public_},
  };
}

}  // namespace sivo::api::accounts
