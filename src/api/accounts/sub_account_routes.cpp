#include "api/accounts/sub_account_routes.h"

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "api/accounts/account_making.h"
#include "api/accounts/account_routes.h"
#include "api/accounts/password_keys.h"
#include "api/accounts/request_body.h"
#include "api/common/path_id.h"
#include "api/common/route_deps.h"
#include "core/text.h"
#include "db/settings_store.h"
#include "db/stores/sub_accounts.h"
#include "db/stores/users.h"
#include "server/auth/account_profiles.h"
#include "server/auth/passwords.h"
#include "server/auth/token_checks.h"
#include "server/blocking_work.h"

namespace sivo::api::accounts {
namespace auth = server::auth;
namespace {

Result<std::vector<db::SubAccountRow>> list_sub_accounts(const AccountsDeps& deps,
                                                         const http::Request& request) {
  return db::list_sub_account_rows(*deps.database, current_account_id(&request.context));
}

// A sub-account as the account routes show it: its listing row with the profile that the current
// account keeps for it laid over.
nlohmann::json render(const AccountsDeps& deps, const http::Request& request, const db::SubAccountRow& row) {
  const nlohmann::json user = {{"added_at", row.added_at}, {"id", row.id}, {"username", row.username}};
  return auth::user_to_json(*deps.database, &request.context, user);
}

Result<nlohmann::json> rendered_sub_accounts(const AccountsDeps& deps, const http::Request& request) {
  auto rows = list_sub_accounts(deps, request);
  if (!rows) return std::unexpected(rows.error());
  nlohmann::json list = nlohmann::json::array();
  for (const auto& row : *rows) list.push_back(render(deps, request, row));
  return list;
}

http::Response account_me(http::Request& request, const AccountsDeps& deps) {
  // The name comes from a valid token or the owner's own machine, never from locality alone.
  const auto name = auth::request_user_name(deps.keys(), request);
  if (!name) return auth::auth_required_response();
  const std::string email =
      db::get_setting(*deps.database, &request.context, kOwnerAccountId, "email").value_or("");
  nlohmann::json subs = rendered_sub_accounts(deps, request).value_or(nlohmann::json::array());
  // "member" is the role the user list gives every account but the owner's.
  return json_response(200,
                       {{"account_type", auth::is_owner_request(deps.keys(), request) ? "owner" : "member"},
                        {"email", email},
                        {"id", current_account_id(&request.context)},
                        {"sub_accounts", std::move(subs)},
                        {"username", *name}});
}

http::Response sub_accounts(http::Request& request, const AccountsDeps& deps) {
  if (!auth::require_device_user(deps.keys(), request)) return auth::auth_required_response();
  auto subs = rendered_sub_accounts(deps, request);
  if (!subs)
    return json_response(200, {{"error", subs.error().message}, {"sub_accounts", nlohmann::json::array()}});
  return json_response(200, {{"sub_accounts", std::move(*subs)}});
}

http::Response sub_account(http::Request& request, const AccountsDeps& deps, int64_t id) {
  if (!auth::bearer_token_user(deps.keys(), request.headers))
    return json_response(200, {{"error", std::string(auth::kAuthRequiredMessage)}});
  auto rows = list_sub_accounts(deps, request);
  if (!rows) return json_response(200, {{"error", rows.error().message}});
  // Matched on the listing row itself: a profile's members cannot make another user match.
  for (const auto& row : *rows) {
    if (row.id == id) return json_response(200, render(deps, request, row));
  }
  return json_response(200, {{"error", "sub account not found"}});
}

http::Response auth_required_ok_status() {
  return json_response(200, {{"error", std::string(auth::kAuthRequiredMessage)}});
}

http::Response create_sub(http::Request& request, const AccountsDeps& deps) {
  if (!auth::bearer_token_user(deps.keys(), request.headers)) return auth_required_ok_status();
  const auto body = read_json_body(request);
  if (!body) return bad_json_body_response();
  const std::string name(text::trim(text_member(*body, "username")));
  if (name.empty()) return json_response(200, {{"error", "username required"}, {"ok", false}});
  auto id = create_checked_sub_account(deps, request, name);
  if (!id) return json_response(200, {{"error", id.error().message}, {"ok", false}});
  const std::string password(text::trim(text_member(*body, "password")));
  if (!password.empty()) store_password_hash(*deps.database, name, auth::hash_password(password));
  auto member_or_empty = [&](const char* key) {
    const auto it = body->is_object() ? body->find(key) : body->end();
    return body->is_object() && it != body->end() ? *it : nlohmann::json::object();
  };
  // The name sent whenever it is text (an empty one too); else the user name.
  const bool display_sent =
      body->is_object() && body->contains("display_name") && (*body)["display_name"].is_string();
  const nlohmann::json profile = {{"account_type", "sub"},
                                  {"created_at", std::to_string(deps.auth.now_seconds())},
                                  {"display_name", display_sent ? text_member(*body, "display_name") : name},
                                  {"permissions", member_or_empty("permissions")},
                                  {"phone_number", text_member(*body, "phone_number")},
                                  {"resource_quota", member_or_empty("resource_quota")}};
  (void)auth::store_account_profile(*deps.database, deps.auth.settings_locks, &request.context, *id, profile);
  return json_response(200, {{"id", *id}, {"ok", true}, {"username", name}});
}

enum class PatchKind { whole, permissions, quota };

http::Response patch_sub(http::Request& request, const AccountsDeps& deps, int64_t id, PatchKind kind) {
  if (!auth::bearer_token_user(deps.keys(), request.headers)) return auth_required_ok_status();
  const auto body = read_json_body(request);
  if (!body) return bad_json_body_response();
  // Only the account's own sub-accounts: a profile entry for anybody else would show up as theirs.
  auto linked = db::is_sub_account_of(*deps.database, current_account_id(&request.context), id);
  if (!linked) return json_response(200, {{"error", linked.error().message}, {"ok", false}});
  if (!*linked) return json_response(200, {{"error", "sub account not found"}, {"ok", false}});
  nlohmann::json patch = nlohmann::json::object();
  auto member_or_empty = [&](const char* key) {
    const auto it = body->is_object() ? body->find(key) : body->end();
    return body->is_object() && it != body->end() ? *it : nlohmann::json::object();
  };
  if (kind == PatchKind::whole && body->is_object()) patch = *body;
  if (kind == PatchKind::permissions) patch = {{"permissions", member_or_empty("permissions")}};
  if (kind == PatchKind::quota) patch = {{"resource_quota", member_or_empty("resource_quota")}};
  auto profile =
      auth::patch_account_profile(*deps.database, deps.auth.settings_locks, &request.context, id, patch);
  if (!profile) return json_response(200, {{"error", profile.error().message}, {"ok", false}});
  return json_response(200, {{"id", id}, {"ok", true}, {"profile", std::move(*profile)}});
}

http::Response delete_sub(http::Request& request, const AccountsDeps& deps, int64_t id) {
  if (!auth::bearer_token_user(deps.keys(), request.headers)) return auth_required_ok_status();
  // Only the link of the current account is removed; another account's link is never touched.
  auto removed = db::unlink_sub_account(*deps.database, current_account_id(&request.context), id);
  if (!removed) return json_response(200, {{"error", removed.error().message}, {"ok", false}});
  return json_response(200, {{"id", id}, {"ok", true}});
}

http::Response api_sub_accounts(http::Request& request, const AccountsDeps& deps) {
  if (!auth::require_device_user(deps.keys(), request)) return auth::auth_required_response();
  auto rows = list_sub_accounts(deps, request);
  if (!rows) return json_response(200, {{"error", rows.error().message}});
  nlohmann::json list = nlohmann::json::array();
  for (const auto& row : *rows)
    list.push_back({{"added_at", row.added_at}, {"id", row.id}, {"username", row.username}});
  return json_response(200, list);
}

http::Response api_create_sub_account(http::Request& request, const AccountsDeps& deps) {
  if (!auth::require_device_user(deps.keys(), request)) return auth::auth_required_response();
  const auto body = read_json_body(request);
  if (!body) return bad_json_body_response();
  const std::string name = text_member(*body, "username");
  auto id = create_checked_sub_account(deps, request, name);
  if (!id) return json_response(200, {{"error", id.error().message}});
  return json_response(200, {{"id", *id}, {"username", name}});
}

boost::asio::awaitable<http::Response> with_path_id(http::Request& request, const AccountsDeps& deps,
                                                    std::function<http::Response(int64_t)> answer) {
  auto id = common::conversation_path_id(request);
  if (auto* refusal = std::get_if<http::Response>(&id)) co_return std::move(*refusal);
  const int64_t user_id = std::get<int64_t>(id);
  co_return co_await server::run_blocking_work(deps.blocking_pool, [&] { return answer(user_id); });
}

template <PatchKind Kind>
boost::asio::awaitable<http::Response> put_sub(http::Request& request, const AccountsDeps& deps) {
  co_return co_await with_path_id(request, deps,
                                  [&](int64_t id) { return patch_sub(request, deps, id, Kind); });
}

boost::asio::awaitable<http::Response> del_sub(http::Request& request, const AccountsDeps& deps) {
  co_return co_await with_path_id(request, deps, [&](int64_t id) { return delete_sub(request, deps, id); });
}

boost::asio::awaitable<http::Response> post_sub(http::Request& request, const AccountsDeps& deps) {
  co_return co_await server::run_blocking_work(deps.blocking_pool, [&] { return create_sub(request, deps); });
}

boost::asio::awaitable<http::Response> get_api_sub_accounts(http::Request& request,
                                                            const AccountsDeps& deps) {
  co_return co_await server::run_blocking_work(deps.blocking_pool,
                                               [&] { return api_sub_accounts(request, deps); });
}

boost::asio::awaitable<http::Response> post_api_sub_accounts(http::Request& request,
                                                             const AccountsDeps& deps) {
  co_return co_await server::run_blocking_work(deps.blocking_pool,
                                               [&] { return api_create_sub_account(request, deps); });
}

}  // namespace

boost::asio::awaitable<http::Response> get_account_me(http::Request& request, const AccountsDeps& deps) {
  co_return co_await server::run_blocking_work(deps.blocking_pool, [&] { return account_me(request, deps); });
}

boost::asio::awaitable<http::Response> get_sub_accounts(http::Request& request, const AccountsDeps& deps) {
  co_return co_await server::run_blocking_work(deps.blocking_pool,
                                               [&] { return sub_accounts(request, deps); });
}

boost::asio::awaitable<http::Response> get_sub_account(http::Request& request, const AccountsDeps& deps) {
  auto id = common::conversation_path_id(request);
  if (auto* refusal = std::get_if<http::Response>(&id)) co_return std::move(*refusal);
  const int64_t user_id = std::get<int64_t>(id);
  co_return co_await server::run_blocking_work(deps.blocking_pool,
                                               [&] { return sub_account(request, deps, user_id); });
}

server::RouteTable sub_account_routes(const std::shared_ptr<const AccountsDeps>& deps) {
  return {
      {.method = "GET",
       .path = "/accounts/sub",
       .handler = common::with_deps(deps, get_sub_accounts)},
      {.method = "GET",
       .path = "/accounts/sub/{id}",
       .handler = common::with_deps(deps, get_sub_account)},
      {.method = "GET",
       .path = "/accounts/me",
       .handler = common::with_deps(deps, get_account_me)},
      {.method = "POST",
       .path = "/accounts/sub",
       .handler = common::with_deps(deps, post_sub)},
      {.method = "PUT",
       .path = "/accounts/sub/{id}",
       .handler = common::with_deps(deps, put_sub<PatchKind::whole>)},
      {.method = "PUT",
       .path = "/accounts/sub/{id}/permissions",
       .handler = common::with_deps(deps, put_sub<PatchKind::permissions>)},
      {.method = "PUT",
       .path = "/accounts/sub/{id}/quota",
       .handler = common::with_deps(deps, put_sub<PatchKind::quota>)},
      {.method = "DELETE",
       .path = "/accounts/sub/{id}",
       .handler = common::with_deps(deps, del_sub)},
      {.method = "GET",
       .path = "/api/sub-accounts",
       .handler = common::with_deps(deps, get_api_sub_accounts)},
      {.method = "POST",
       .path = "/api/sub-accounts",
       .handler = common::with_deps(deps, post_api_sub_accounts)},
  };
}

}  // namespace sivo::api::accounts
