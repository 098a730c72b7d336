#include "api/accounts/account_routes.h"

#include <nlohmann/json.hpp>

#include "api/accounts/request_body.h"
#include "core/text.h"
#include "db/settings_store.h"
#include "db/statement.h"
#include "db/stores/sub_accounts.h"
#include "db/stores/users.h"
#include "server/app_state.h"
#include "server/auth/passwords.h"
#include "server/auth/request_locality.h"
#include "server/auth/token_checks.h"
#include "server/auth/token_version.h"

namespace sivo::api::accounts {
namespace auth = server::auth;
namespace {

http::Response auth_required_ok_status() {
  return json_response(200, {{"error", std::string(auth::kAuthRequiredMessage)}});
}

http::Response not_ok(std::string_view message) {
  return json_response(200, {{"message", message}, {"ok", false}});
}

}  // namespace

Result<int64_t> create_sub_account(db::Database& db, const RequestContext& ctx, std::string_view username) {
  // Id 1 must be the owner's before any other user row exists: on a device without users the
  // first new row would otherwise take it.
  {
    auto writer = db.lock_database_connection();
    auto owner_row = db::Statement::prepare(writer.get(),
                                            "INSERT OR IGNORE INTO users (id, username) VALUES (1, 'owner')");
    if (!owner_row) return std::unexpected(owner_row.error());
    if (auto status = owner_row->run(); !status) return std::unexpected(status.error());
  }
  auto id = db::get_or_create_user_id(db, username);
  if (!id) return id;
  if (auto linked = db::link_sub_account(db, current_account_id(&ctx), *id); !linked)
    return std::unexpected(linked.error());
  return id;
}

boost::asio::awaitable<http::Response> get_me(http::Request& request, server::AppState& state) {
  // A valid token names the caller; without one only the owner's own machine (the local key) may
  // ask, since anybody on this machine reaches the loopback address.
  std::string name;
  if (auto subject = auth::bearer_token_user(state, request.headers)) {
    name = std::move(*subject);
  } else if (auth::is_local_owner_request(request, state.local_key)) {
    name = auth::device_account_name(*state.database);
  } else {
    co_return auth::auth_required_response();
  }
  const int64_t account = current_account_id(&request.context);
  const std::string email =
      db::get_setting(*state.database, &request.context, kOwnerAccountId, "email").value_or("");
  co_return json_response(200, {{"email", email}, {"id", account}, {"user_id", account}, {"username", name}});
}

boost::asio::awaitable<http::Response> put_email(http::Request& request, server::AppState& state) {
  if (!auth::bearer_token_user(state, request.headers)) co_return auth_required_ok_status();
  const auto body = read_json_body(request);
  if (!body) co_return bad_json_body_response();
  const std::string email(text::trim(text_member(*body, "email")));
  (void)db::upsert_setting(*state.database, &request.context, kOwnerAccountId, "email", email);
  co_return json_response(200, {{"email", email}, {"ok", true}});
}

boost::asio::awaitable<http::Response> post_change_username(http::Request& request, server::AppState& state) {
  if (!auth::bearer_token_user(state, request.headers)) co_return auth_required_ok_status();
  const auto body = read_json_body(request);
  if (!body) co_return bad_json_body_response();
  const std::string name(text::trim(text_member(*body, "new_username")));
  if (name.empty()) co_return not_ok("Username required");
  if (!auth::is_valid_username(name)) co_return not_ok(auth::kUsernameRuleMessage);
  if (current_account_id(&request.context) != kOwnerAccountId) {
    co_return json_response(
        200,
        {{"error", "not_the_primary_account"},
         {"message", "Only the account this device was set up with can change the device's name for it."},
         {"ok", false}});
  }
  (void)db::upsert_setting(*state.database, nullptr, kOwnerAccountId, "username", name);
  co_return json_response(200, {{"ok", true}, {"username", name}});
}

boost::asio::awaitable<http::Response> post_logout_all(http::Request& request, server::AppState& state) {
  if (!auth::bearer_token_user(state, request.headers)) co_return auth::auth_required_response();
  const int64_t version = auth::bump_token_version(*state.database);
  co_return json_response(
      200, {{"message", "Signed out on all devices"}, {"ok", true}, {"token_version", version}});
}

boost::asio::awaitable<http::Response> post_create_user(http::Request& request, server::AppState& state) {
  if (!auth::is_owner_request(state, request)) co_return auth_required_ok_status();
  const auto body = read_json_body(request);
  if (!body) co_return bad_json_body_response();
  const std::string name(text::trim(text_member(*body, "username")));
  if (name.empty()) co_return not_ok("Username required");
  if (!auth::is_valid_username(name)) co_return not_ok(auth::kUsernameRuleMessage);
  const std::string lowered = text::ascii_lower(name);
  if (lowered == text::ascii_lower(auth::device_account_name(*state.database)) || lowered == "owner")
    co_return not_ok("That username is reserved.");
  auto id = create_sub_account(*state.database, request.context, name);
  if (!id) co_return not_ok(id.error().message);
  co_return json_response(200, {{"id", *id}, {"ok", true}, {"username", name}});
}

boost::asio::awaitable<http::Response> get_users(http::Request& request, server::AppState& state) {
  if (!auth::bearer_token_user(state, request.headers)) co_return auth_required_ok_status();
  nlohmann::json users = nlohmann::json::array();
  users.push_back({{"id", 1}, {"role", "owner"}, {"username", auth::device_account_name(*state.database)}});
  if (auto rows = db::list_sub_account_rows(*state.database, current_account_id(&request.context))) {
    for (const auto& row : *rows)
      users.push_back({{"id", row.id}, {"role", "member"}, {"username", row.username}});
  }
  co_return json_response(200, users);
}

void register_account_routes(server::Router& router) {
  router.add("/auth/me", server::MethodRouter().get(get_me));
  router.add("/api/auth/me", server::MethodRouter().get(get_me));
  router.add("/auth/email", server::MethodRouter().put(put_email));
  router.add("/auth/change-username", server::MethodRouter().post(post_change_username));
  router.add("/auth/logout-all", server::MethodRouter().post(post_logout_all));
  router.add("/auth/create-user", server::MethodRouter().post(post_create_user));
  router.add("/auth/users", server::MethodRouter().get(get_users));
}

}  // namespace sivo::api::accounts
