#include "api/accounts/sign_in_routes.h"

#include <nlohmann/json.hpp>

#include "api/accounts/account_import.h"
#include "api/accounts/discovery_sync.h"
#include "api/accounts/password_keys.h"
#include "api/accounts/request_body.h"
#include "core/log.h"
#include "core/text.h"
#include "db/settings_store.h"
#include "server/app_state.h"
#include "server/auth/crypto_kit.h"
#include "server/auth/local_key.h"
#include "server/auth/passwords.h"
#include "server/auth/security_events.h"
#include "server/auth/subject_user.h"
#include "server/auth/token_checks.h"
#include "server/auth/token_issue.h"
#include "server/blocking_work.h"
#include "server/client_address.h"

namespace sivo::api::accounts {
namespace auth = server::auth;
namespace {

constexpr std::string_view kInvalidCredentials = "Invalid username or password";

std::optional<std::string> setting(server::AppState& state, std::string_view key) {
  return db::get_setting(*state.database, nullptr, kOwnerAccountId, key);
}
void write_setting(server::AppState& state, std::string_view key, std::string_view value) {
  (void)db::upsert_setting(*state.database, nullptr, kOwnerAccountId, key, value);
}

http::Response detail(int status, std::string_view text) { return json_response(status, {{"detail", text}}); }

bool non_blank_setting(server::AppState& state, std::string_view key) {
  const auto value = setting(state, key);
  return value && !text::trim(*value).empty();
}

// The device has an owner once it has an account name or the owner's own password.
bool device_is_owned(server::AppState& state) {
  return non_blank_setting(state, "username") || non_blank_setting(state, "local_password");
}

// A name that already stands for the owner once the device has one: its account name in any
// letter case (as account resolution compares it) or "owner". No other account may take it.
bool names_the_owner(server::AppState& state, std::string_view name) {
  if (!device_is_owned(state)) return false;
  const std::string lowered = text::ascii_lower(text::trim(name));
  return lowered == "owner" ||
         lowered == text::ascii_lower(text::trim(auth::device_account_name(*state.database)));
}

// A new local account: the first one on a device without an owner becomes the owner (the device's
// account name is set to it); any later one is an account of its own and never changes who the
// owner is. An owner known only by the owner password ("owner") gets that name written, so that
// account names resolve apart from hers from now on.
void settle_device_owner(server::AppState& state, std::string_view new_account) {
  if (!device_is_owned(state)) {
    write_setting(state, "username", new_account);
  } else if (!non_blank_setting(state, "username")) {
    write_setting(state, "username", "owner");
  }
}

// A token could not be issued (no signing secret, or the device grant could not be stored).
http::Response token_unavailable() {
  return detail(500, "The sign-in could not be completed on this device right now. Please try again.");
}

struct Caller {
  std::string key;  // the client key of the limiter and of security events
  bool owner_here;  // the owner's own machine, proven by the local key
};

Caller caller_of(const http::Request& request, const server::AppState& state) {
  return {server::forwarded_client_ip(request.peer, request.headers),
          auth::is_local_owner_request(request, state.local_key)};
}

http::Response sign_in_success(http::Request& request, server::AppState& state, const Caller& caller,
                               const std::string& username, const std::string& password, bool imported) {
  state.auth.sign_in_limiter.clear_failures(caller.key);
  const std::string token =
      auth::issue_device_grant_token(*state.database, &request.context, state.jwt_secret,
                                     {username, "", "app", "signed in"}, state.auth.now_seconds());
  if (token.empty()) return token_unavailable();
  const std::string email = setting(state, "local_email_" + username).value_or("");
  start_discovery_account_sync(state, username, password, email, /*registering=*/false);
  return json_response(200, {{"access_token", token},
                             {"imported_from_account", imported},
                             {"token", token},
                             {"username", username}});
}

// Signing in: the password check, an import's outbound confirmation and the hashing all block, so
// the whole body runs on the blocking pool.
http::Response login(http::Request& request, server::AppState& state) {
  const auto body = read_json_body(request);
  if (!body) return bad_json_body_response();
  const std::string username = text_member(*body, "username");
  const std::string password = text_member(*body, "password");
  if (username.empty()) return detail(400, "Username required");

  const Caller caller = caller_of(request, state);
  // Plain loopback is not exempt: every local user and web page reaches it.
  if (!caller.owner_here) {
    const auto limit = state.auth.sign_in_limiter.check(caller.key, state.auth.now_millis());
    if (limit.locked) {
      const std::string n = std::to_string(limit.retry_after_seconds);
      auth::record_security_event(
          *state.database, "login_locked",
          "repeated failed sign-ins from " + caller.key + " (user=" + username + "); locked " + n + "s",
          state.auth.now_seconds());
      return json_response(429, {{"detail", "Too many sign-in attempts. Try again in " + n + "s."},
                                 {"retry_after", limit.retry_after_seconds}});
    }
  }
  auto fail_sign_in = [&](std::string_view message) {
    state.auth.sign_in_limiter.record_failure(caller.key, state.auth.now_millis());
    return detail(401, message);
  };

  const auto stored = stored_password(*state.database, username);
  if (password.empty()) return fail_sign_in(kInvalidCredentials);

  if (!stored) {
    // The owner signs in with her own password; an outside confirmation never makes a name hers.
    if (names_the_owner(state, username)) return fail_sign_in(kInvalidCredentials);
    auto confirmed = confirm_account_elsewhere(*state.auth.env, *state.database, username, password);
    if (!confirmed) {
      log::out("[Auth] Account import failed for " + username + ": " + confirmed.error().message);
      return fail_sign_in(
          "This account is not on this device yet, and the app could not verify it with Sivo account "
          "services "
          "right now. Please check your connection and try again.");
    }
    const std::string hash = auth::hash_password(password);
    if (!confirmed->discovery_base_url.empty())
      write_setting(state, "discovery_url", confirmed->discovery_base_url);
    store_password_hash(*state.database, username, hash);
    settle_device_owner(state, username);
    if (!confirmed->discovery_base_url.empty())
      (void)db::upsert_setting(*state.database, &request.context, kOwnerAccountId, "discovery_token",
                               confirmed->discovery_token);
    return sign_in_success(request, state, caller, username, password, /*imported=*/true);
  }

  if (stored->empty()) return fail_sign_in("No password is set for this account. Complete setup first.");

  if (!auth::verify_password(*stored, password)) {
    if (!caller.owner_here)
      auth::record_security_event(*state.database, "login_failed",
                                  "wrong password for user=" + username + " from " + caller.key,
                                  state.auth.now_seconds());
    return fail_sign_in(kInvalidCredentials);
  }
  // A legacy plain value is replaced by a hash at its first successful use.
  if (auth::is_legacy_password_value(*stored))
    store_password_hash(*state.database, username, auth::hash_password(password));
  return sign_in_success(request, state, caller, username, password, /*imported=*/false);
}

http::Response register_account(http::Request& request, server::AppState& state) {
  const auto body = read_json_body(request);
  if (!body) return bad_json_body_response();
  const std::string username = text_member(*body, "username");
  const std::string password = text_member(*body, "password");
  const std::string email = text_member(*body, "email");
  if (username.empty() || password.empty()) return detail(400, "Username and password are required");
  if (!auth::is_valid_username(username)) return detail(400, auth::kUsernameRuleMessage);

  const Caller caller = caller_of(request, state);
  if (device_is_owned(state) && !caller.owner_here) {
    auth::record_security_event(*state.database, "register_blocked",
                                "remote registration attempt for user=" + username + " from " + caller.key,
                                state.auth.now_seconds());
    return detail(403,
                  "This Sivo device already belongs to someone. Download the Sivo app to set up your own (" +
                      std::string(kProductWebAddress) + "), then sign in here with that account.");
  }
  if (auto broken = auth::check_password_rules(password)) return detail(400, *broken);
  if (setting(state, password_key(username)) || names_the_owner(state, username))
    return detail(409, "That account already exists on this device. Sign in instead.");

  store_password_hash(*state.database, username, auth::hash_password(password));
  if (!email.empty()) write_setting(state, "local_email_" + username, email);
  settle_device_owner(state, username);
  const auto account = auth::resolve_subject_user_id(*state.database, username);
  if (!account) {
    log::err("[Auth] the new account " + username + " could not be given an id: " + account.error().message);
    return token_unavailable();
  }

  const std::string token =
      auth::issue_device_grant_token(*state.database, &request.context, state.jwt_secret,
                                     {username, "", "app", "account created"}, state.auth.now_seconds());
  if (token.empty()) return token_unavailable();
  start_discovery_account_sync(state, username, password, email, /*registering=*/true);
  return json_response(201, {{"access_token", token},
                             {"id", *account},
                             {"token", token},
                             {"user_id", *account},
                             {"username", username}});
}

http::Response auto_login(http::Request& request, server::AppState& state) {
  // The key comes in its header (the owner's tools) or as `key=` in the query (the sign-in link
  // that the node prints once at start).
  bool keyed = auth::carries_local_key(request.headers, state.local_key);
  bool keyed_by_link = false;
  if (!keyed && !state.local_key.empty()) {
    std::string_view query = request.query;
    while (!query.empty() && !keyed) {
      const size_t amp = query.find('&');
      const std::string_view piece = query.substr(0, amp);
      if (piece.starts_with("key=")) keyed = auth::constant_time_equals(piece.substr(4), state.local_key);
      query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    }
    keyed_by_link = keyed;
  }
  if (!keyed || !server::is_local_unforwarded_request(request.peer, request.headers))
    return json_response(
        401, {{"detail", "Automatic local sign-in is only available from this device."}, {"ok", false}});

  // A browser that opens the link is sent on to the page, which signs in with the key (kept in the
  // fragment, so it never travels to the server again or into a log) instead of showing the token
  // as raw JSON. Tools that read the JSON answer send no document fetch header.
  if (keyed_by_link && text::trim(request.headers.get("sec-fetch-dest").value_or("")) == "document") {
    http::Response redirect;
    redirect.status = 303;
    redirect.headers.set("Location", "/#key=" + state.local_key);
    redirect.headers.set("Cache-Control", "no-store");
    return redirect;
  }

  // The active model's own resolution belongs to the chat pipeline; until it is wired here the
  // stored choice is reported as it stands.
  const std::string active_model = setting(state, "active_model").value_or("");
  const std::string name = setting(state, "username").value_or("owner");
  const std::string token =
      auth::issue_subject_token(*state.database, state.jwt_secret, name, state.auth.now_seconds());
  if (token.empty()) return token_unavailable();
  auto stored = setting(state, password_key(name));
  if (!stored) stored = setting(state, "local_password");
  const bool password_set = stored && !text::trim(*stored).empty();

  http::Response response = json_response(200, {{"access_token", token},
                                                {"active_model", active_model},
                                                {"id", 1},
                                                {"password_set", password_set},
                                                {"user_id", 1},
                                                {"username", name}});
  response.headers.set("Cache-Control", "no-store, no-cache, must-revalidate");
  return response;
}

}  // namespace

boost::asio::awaitable<http::Response> post_login(http::Request& request, server::AppState& state) {
  co_return co_await server::run_blocking_work(state, [&] { return login(request, state); });
}
boost::asio::awaitable<http::Response> post_register(http::Request& request, server::AppState& state) {
  co_return co_await server::run_blocking_work(state, [&] { return register_account(request, state); });
}
boost::asio::awaitable<http::Response> get_auto_login(http::Request& request, server::AppState& state) {
  co_return co_await server::run_blocking_work(state, [&] { return auto_login(request, state); });
}

server::RouteTable sign_in_routes() {
  using server::RouteAccess;
  return {
      {.method = "POST",
       .path = "/auth/login",
       .handler = post_login,
       .access = RouteAccess::public_,
       .quiet = true,
       .repair = true},
      {.method = "POST",
       .path = "/auth/register",
       .handler = post_register,
       .access = RouteAccess::public_,
       .quiet = true},
      {.method = "GET",
       .path = "/auth/auto",
       .handler = get_auto_login,
       .access = RouteAccess::local_key,
       .quiet = true},
      {.method = "GET",
       .path = "/api/auth/auto",
       .handler = get_auto_login,
       .access = RouteAccess::local_key},
  };
}

}  // namespace sivo::api::accounts
