#include "api/accounts/account_routes.h"

#include <nlohmann/json.hpp>

#include "api/accounts/account_making.h"
#include "api/accounts/password_keys.h"
#include "api/accounts/request_body.h"
#include "api/common/route_deps.h"
#include "core/log.h"
#include "core/text.h"
#include "db/settings_store.h"
#include "db/statement.h"
#include "db/stores/sub_accounts.h"
#include "db/stores/users.h"
#include "server/auth/local_key.h"
#include "server/auth/passwords.h"
#include "server/auth/security_events.h"
#include "server/auth/subject_user.h"
#include "server/auth/token_checks.h"
#include "server/auth/token_issue.h"
#include "server/auth/token_version.h"
#include "server/blocking_work.h"
#include "server/client_address.h"

namespace sivo::api::accounts {
namespace auth = server::auth;
namespace {

using Answer = http::Response (*)(http::Request&, const AccountsDeps&);

// Runs a handler body, all of whose work is blocking, on the blocking pool.
boost::asio::awaitable<http::Response> off_io_thread(http::Request& request, const AccountsDeps& deps,
                                                     Answer answer) {
  co_return co_await server::run_blocking_work(deps.blocking_pool, [&] { return answer(request, deps); });
}

http::Response auth_required_ok_status() {
  return json_response(200, {{"error", std::string(auth::kAuthRequiredMessage)}});
}

http::Response not_ok(std::string_view message) {
  return json_response(200, {{"message", message}, {"ok", false}});
}

http::Response me(http::Request& request, const AccountsDeps& deps) {
  // A valid token names the caller; without one only the owner's own machine (the local key) may
  // ask, since anybody on this machine reaches the loopback address.
  const auto name = auth::request_user_name(deps.keys(), request);
  if (!name) return auth::auth_required_response();
  const int64_t account = current_account_id(&request.context);
  const std::string email =
      db::get_setting(*deps.database, &request.context, kOwnerAccountId, "email").value_or("");
  return json_response(200, {{"email", email}, {"id", account}, {"user_id", account}, {"username", *name}});
}

http::Response email(http::Request& request, const AccountsDeps& deps) {
  if (!auth::bearer_token_user(deps.keys(), request.headers)) return auth_required_ok_status();
  const auto body = read_json_body(request);
  if (!body) return bad_json_body_response();
  const std::string address(text::trim(text_member(*body, "email")));
  (void)db::upsert_setting(*deps.database, &request.context, kOwnerAccountId, "email", address);
  return json_response(200, {{"email", address}, {"ok", true}});
}

http::Response change_password(http::Request& request, const AccountsDeps& deps) {
  // The account whose password changes must be proven by a token or the local key: without a
  // stored password no current password is asked for, so the name must never come from locality
  // alone or from a token that no longer verifies.
  const auto who = auth::request_user_name(deps.keys(), request);
  if (!who) return auth::auth_required_response();
  const auto body = read_json_body(request);
  if (!body) return bad_json_body_response();
  const std::string fresh = text_member(*body, "new_password");
  const std::string current = text_member(*body, "current_password");
  if (text::trim(fresh).empty()) return not_ok("New password required");
  if (auto broken = auth::check_password_rules(fresh)) return not_ok(*broken);

  const std::string key = server::forwarded_client_ip(request.peer, request.headers);
  // As at sign-in, plain loopback is not exempt from the limiter: every local user and web page
  // reaches it. The owner's own machine is.
  const bool owner_here = auth::is_local_owner_request(request, deps.local_key);
  db::Database& db = *deps.database;
  if (!owner_here) {
    const auto limit = deps.auth.sign_in_limiter.check(key, deps.auth.now_millis());
    if (limit.locked) {
      const std::string n = std::to_string(limit.retry_after_seconds);
      auth::record_security_event(db, "change_password_locked",
                                  "repeated wrong current-password from " + key + "; locked " + n + "s",
                                  deps.auth.now_seconds());
      return json_response(200, {{"message", "Too many attempts. Try again in " + n + "s."},
                                 {"ok", false},
                                 {"retry_after", limit.retry_after_seconds}});
    }
  }

  const auto stored = stored_password(db, *who);
  if (stored && !stored->empty() && (current.empty() || !auth::verify_password(*stored, current))) {
    if (!owner_here) {
      deps.auth.sign_in_limiter.record_failure(key, deps.auth.now_millis());
      auth::record_security_event(db, "change_password_failed", "wrong current password from " + key,
                                  deps.auth.now_seconds());
    }
    return not_ok("Current password did not match");
  }
  if (!owner_here) deps.auth.sign_in_limiter.clear_failures(key);

  store_password_hash(db, *who, auth::hash_password(fresh));
  // The account's earlier sessions end here (the owner's change ends every account's); the new
  // token is issued after, so it carries the current version and a fresh grant.
  if (auto retired =
          auth::retire_account_tokens(db, current_account_id(&request.context),
                                      auth::is_owner_request(deps.keys(), request), deps.auth.now_seconds());
      !retired) {
    log::err("[Auth] earlier sessions could not be signed out after a password change: " +
             retired.error().message);
  }
  const std::string token = auth::issue_device_grant_token(
      db, &request.context, deps.jwt_secret, {*who, "", "app", "password changed"}, deps.auth.now_seconds());
  return json_response(200, {{"access_token", token},
                             {"message", "Password updated \u2014 all other sessions signed out"},
                             {"ok", true},
                             {"token", token}});
}

http::Response change_username(http::Request& request, const AccountsDeps& deps) {
  if (!auth::bearer_token_user(deps.keys(), request.headers)) return auth_required_ok_status();
  const auto body = read_json_body(request);
  if (!body) return bad_json_body_response();
  const std::string name(text::trim(text_member(*body, "new_username")));
  if (name.empty()) return not_ok("Username required");
  if (!auth::is_valid_username(name)) return not_ok(auth::kUsernameRuleMessage);
  if (current_account_id(&request.context) != kOwnerAccountId) {
    return json_response(
        200,
        {{"error", "not_the_primary_account"},
         {"message", "Only the account this device was set up with can change the device's name for it."},
         {"ok", false}});
  }
  // A name another account holds (in any letter case, as registration compares names) is never
  // the device's: that account's sign-ins would then act as the owner, and the owner's as nobody.
  auto holder = auth::account_holding_name(*deps.database, name);
  if (!holder) return json_response(500, {{"message", holder.error().message}, {"ok", false}});
  if (*holder && (*holder)->account != kOwnerAccountId)
    return json_response(
        409,
        {{"error", "name_taken"}, {"message", "That username belongs to another account."}, {"ok", false}});
  (void)db::upsert_setting(*deps.database, nullptr, kOwnerAccountId, "username", name);
  return json_response(200, {{"ok", true}, {"username", name}});
}

http::Response logout_all(http::Request& request, const AccountsDeps& deps) {
  if (!auth::bearer_token_user(deps.keys(), request.headers)) return auth::auth_required_response();
  // The caller's own account signs out everywhere; the owner's sign-out ends every account's.
  auto version =
      auth::retire_account_tokens(*deps.database, current_account_id(&request.context),
                                  auth::is_owner_request(deps.keys(), request), deps.auth.now_seconds());
  if (!version) {
    log::err("[Auth] signing out everywhere failed: " + version.error().message);
    return json_response(500,
                         {{"message", "Signing out everywhere failed. Please try again."}, {"ok", false}});
  }
  return json_response(200,
                       {{"message", "Signed out on all devices"}, {"ok", true}, {"token_version", *version}});
}

http::Response create_user(http::Request& request, const AccountsDeps& deps) {
  const auto body = read_json_body(request);
  if (!body) return bad_json_body_response();
  const std::string name(text::trim(text_member(*body, "username")));
  if (name.empty()) return not_ok("Username required");
  if (!auth::is_valid_username(name)) return not_ok(auth::kUsernameRuleMessage);
  auto id = create_checked_sub_account(deps, request, name);
  if (!id) return not_ok(id.error().message);
  return json_response(200, {{"id", *id}, {"ok", true}, {"username", name}});
}

http::Response users(http::Request& request, const AccountsDeps& deps) {
  if (!auth::bearer_token_user(deps.keys(), request.headers)) return auth_required_ok_status();
  nlohmann::json list = nlohmann::json::array();
  list.push_back({{"id", 1}, {"role", "owner"}, {"username", auth::device_account_name(*deps.database)}});
  if (auto rows = db::list_sub_account_rows(*deps.database, current_account_id(&request.context))) {
    for (const auto& row : *rows)
      list.push_back({{"id", row.id}, {"role", "member"}, {"username", row.username}});
  }
  return json_response(200, list);
}

// Only the password method exists; the others are described so that the sign-in page can say why
// they are missing, with one reason when the client id is set and another when it is not.
nlohmann::json provider_entry(const Env& env, std::string_view variable, std::string_view configured_reason,
                              std::string_view unconfigured_reason) {
  const auto value = env.get(variable);
  const bool configured = value && !value->empty();
  return {{"callback_implemented", false},
          {"client_id_configured", configured},
          {"enabled", false},
          {"login_url", nullptr},
          {"reason", configured ? configured_reason : unconfigured_reason}};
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

boost::asio::awaitable<http::Response> get_me(http::Request& request, const AccountsDeps& deps) {
  return off_io_thread(request, deps, me);
}
boost::asio::awaitable<http::Response> put_email(http::Request& request, const AccountsDeps& deps) {
  return off_io_thread(request, deps, email);
}
boost::asio::awaitable<http::Response> post_change_password(http::Request& request,
                                                            const AccountsDeps& deps) {
  return off_io_thread(request, deps, change_password);
}
boost::asio::awaitable<http::Response> post_change_username(http::Request& request,
                                                            const AccountsDeps& deps) {
  return off_io_thread(request, deps, change_username);
}
boost::asio::awaitable<http::Response> post_logout_all(http::Request& request, const AccountsDeps& deps) {
  return off_io_thread(request, deps, logout_all);
}
boost::asio::awaitable<http::Response> post_create_user(http::Request& request, const AccountsDeps& deps) {
  return off_io_thread(request, deps, create_user);
}
boost::asio::awaitable<http::Response> get_users(http::Request& request, const AccountsDeps& deps) {
  return off_io_thread(request, deps, users);
}

boost::asio::awaitable<http::Response> get_providers(http::Request&, const AccountsDeps& deps) {
  const Env& env = *deps.auth.env;
  co_return json_response(
      200, {{"apple", provider_entry(env, "SIVO_APPLE_CLIENT_ID",
                                     "Apple client ID is configured, but the Sign in with Apple callback and "
                                     "token verification are not implemented yet.",
                                     "Set SIVO_APPLE_CLIENT_ID and implement the Sign in with Apple callback "
                                     "before showing Apple sign-in.")},
            {"google", provider_entry(env, "SIVO_GOOGLE_CLIENT_ID",
                                      "Google client ID is configured, but the OAuth callback and ID-token "
                                      "verification are not implemented yet.",
                                      "Set SIVO_GOOGLE_CLIENT_ID and implement the OAuth callback before "
                                      "showing Google sign-in.")},
            {"ok", true},
            {"password", {{"enabled", true}, {"label", "Username and password"}}}});
}

server::RouteTable account_routes(const std::shared_ptr<const AccountsDeps>& deps) {
  using server::RouteAccess;
  return {
      {.method = "GET",
       .path = "/auth/me",
       .handler = common::with_deps(deps, get_me),
       .access = RouteAccess::public_},
      {.method = "GET", .path = "/api/auth/me", .handler = common::with_deps(deps, get_me)},
      {.method = "GET",
       .path = "/auth/providers",
       .handler = common::with_deps(deps, get_providers),
       .access = RouteAccess::public_},
      {.method = "GET", .path = "/api/auth/providers", .handler = common::with_deps(deps, get_providers)},
      {.method = "PUT", .path = "/auth/email", .handler = common::with_deps(deps, put_email)},
      {.method = "POST",
       .path = "/auth/change-password",
       .handler = common::with_deps(deps, post_change_password)},
      {.method = "POST",
       .path = "/auth/logout-all",
       .handler = common::with_deps(deps, post_logout_all)},
      {.method = "POST",
       .path = "/auth/change-username",
       .handler = common::with_deps(deps, post_change_username)},
      // Only the device's owner adds an account to it.
      {.method = "POST",
       .path = "/auth/create-user",
       .handler = common::with_deps(deps, post_create_user),
       .access = RouteAccess::owner},
      {.method = "GET",
       .path = "/auth/users",
       .handler = common::with_deps(deps, get_users),
       .access = RouteAccess::public_},
  };
}

}  // namespace sivo::api::accounts
