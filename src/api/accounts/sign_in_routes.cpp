#include "api/accounts/sign_in_routes.h"

#include <nlohmann/json.hpp>

#include "api/accounts/account_import.h"
#include "api/accounts/account_making.h"
#include "api/accounts/discovery_sync.h"
#include "api/accounts/password_keys.h"
#include "api/accounts/request_body.h"
#include "api/common/route_deps.h"
#include "core/log.h"
#include "core/text.h"
#include "db/settings_store.h"
#include "mesh/peer_list.h"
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

std::optional<std::string> setting(const AccountsDeps& deps, std::string_view key) {
  return db::get_setting(*deps.database, nullptr, kOwnerAccountId, key);
}
void write_setting(const AccountsDeps& deps, std::string_view key, std::string_view value) {
  (void)db::upsert_setting(*deps.database, nullptr, kOwnerAccountId, key, value);
}

http::Response detail(int status, std::string_view text) { return json_response(status, {{"detail", text}}); }

bool non_blank_setting(const AccountsDeps& deps, std::string_view key) {
  const auto value = setting(deps, key);
  return value && !text::trim(*value).empty();
}

// The device has an owner once it has an account name or the owner's own password.
bool device_is_owned(const AccountsDeps& deps) {
  return non_blank_setting(deps, "username") || non_blank_setting(deps, "local_password");
}

// A name that already stands for the owner once the device has one: its account name in any
// letter case (as account resolution compares it) or "owner". No other account may take it.
bool names_the_owner(const AccountsDeps& deps, std::string_view name) {
  if (!device_is_owned(deps)) return false;
  const std::string lowered = text::ascii_lower(text::trim(name));
  return lowered == "owner" ||
         lowered == text::ascii_lower(text::trim(auth::device_account_name(*deps.database)));
}

// A new local account: the first one on a device without an owner becomes the owner (the device's
// account name is set to it); any later one is an account of its own and never changes who the
// owner is. An owner known only by the owner password ("owner") gets that name written, so that
// account names resolve apart from hers from now on.
void settle_device_owner(const AccountsDeps& deps, std::string_view new_account) {
  if (!device_is_owned(deps)) {
    write_setting(deps, "username", new_account);
  } else if (!non_blank_setting(deps, "username")) {
    write_setting(deps, "username", "owner");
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

Caller caller_of(const http::Request& request, const AccountsDeps& deps) {
  return {server::forwarded_client_ip(request.peer, request.headers),
          auth::is_local_owner_request(request, deps.local_key)};
}

http::Response sign_in_success(http::Request& request, const AccountsDeps& deps, const Caller& caller,
                               const std::string& username, const std::string& password, bool imported) {
  deps.auth.sign_in_limiter.clear_failures(caller.key);
  const std::string token =
      auth::issue_device_grant_token(*deps.database, &request.context, deps.jwt_secret,
                                     {username, "", "app", "signed in"}, deps.auth.now_seconds());
  if (token.empty()) return token_unavailable();
  const std::string email = setting(deps, "local_email_" + username).value_or("");
  start_discovery_account_sync(deps, username, password, email, /*registering=*/false);
  return json_response(200, {{"access_token", token},
                             {"imported_from_account", imported},
                             {"token", token},
                             {"username", username}});
}

// Signing in: the password check, an import's outbound confirmation and the hashing all block, so
// the whole body runs on the blocking pool.
http::Response login(http::Request& request, const AccountsDeps& deps) {
  const auto body = read_json_body(request);
  if (!body) return bad_json_body_response();
  const std::string username = text_member(*body, "username");
  const std::string password = text_member(*body, "password");
  if (username.empty()) return detail(400, "Username required");

  const Caller caller = caller_of(request, deps);
  // Plain loopback is not exempt: every local user and web page reaches it.
  if (!caller.owner_here) {
    const auto limit = deps.auth.sign_in_limiter.check(caller.key, deps.auth.now_millis());
    if (limit.locked) {
      const std::string n = std::to_string(limit.retry_after_seconds);
      auth::record_security_event(
          *deps.database, "login_locked",
          "repeated failed sign-ins from " + caller.key + " (user=" + username + "); locked " + n + "s",
          deps.auth.now_seconds());
      return json_response(429, {{"detail", "Too many sign-in attempts. Try again in " + n + "s."},
                                 {"retry_after", limit.retry_after_seconds}});
    }
  }
  auto fail_sign_in = [&](std::string_view message) {
    deps.auth.sign_in_limiter.record_failure(caller.key, deps.auth.now_millis());
    return detail(401, message);
  };

  const auto stored = stored_password(*deps.database, username);
  if (password.empty()) return fail_sign_in(kInvalidCredentials);

  if (!stored) {
    // The owner signs in with her own password; an outside confirmation never makes a name hers.
    if (names_the_owner(deps, username)) return fail_sign_in(kInvalidCredentials);
    auto confirmed = confirm_account_elsewhere(deps.effective_env(), *deps.database, username, password);
    if (!confirmed) {
      log::out("[Auth] Account import failed for " + username + ": " + confirmed.error().message);
      return fail_sign_in(
          "This account is not on this device yet, and the app could not verify it with Sivo account "
          "services "
          "right now. Please check your connection and try again.");
    }
    const std::string hash = auth::hash_password(password);
    if (!confirmed->discovery_base_url.empty())
      write_setting(deps, "discovery_url", confirmed->discovery_base_url);
    store_password_hash(*deps.database, username, hash);
    // An outside confirmation proves the name, not a claim on this device: the imported account
    // names the device's owner only on a device without one, and only for the owner's own machine.
    // Anywhere else it is an account of its own beside the owner's.
    if (!device_is_owned(deps) && caller.owner_here) settle_device_owner(deps, username);
    const auto account = auth::resolve_subject_user_id(*deps.database, username);
    if (!account) {
      log::err("[Auth] the imported account " + username +
               " could not be given an id: " + account.error().message);
      return token_unavailable();
    }
    // The discovery token belongs to the imported account, never to whoever the request resolved to.
    if (!confirmed->discovery_base_url.empty()) {
      (void)db::upsert_setting(*deps.database, nullptr, *account, "discovery_token",
                               confirmed->discovery_token);
      // The account's devices the discovery service listed, this device left out.
      if (deps.mesh_peers) mesh::upsert_discovered_peers(*deps.mesh_peers, confirmed->devices, deps.device_id);
    }
    return sign_in_success(request, deps, caller, username, password, /*imported=*/true);
  }

  if (stored->empty()) return fail_sign_in("No password is set for this account. Complete setup first.");

  if (!auth::verify_password(*stored, password)) {
    if (!caller.owner_here)
      auth::record_security_event(*deps.database, "login_failed",
                                  "wrong password for user=" + username + " from " + caller.key,
                                  deps.auth.now_seconds());
    return fail_sign_in(kInvalidCredentials);
  }
  // A legacy plain value is replaced by a hash at its first successful use.
  if (auth::is_legacy_password_value(*stored))
    store_password_hash(*deps.database, username, auth::hash_password(password));
  return sign_in_success(request, deps, caller, username, password, /*imported=*/false);
}

http::Response register_account(http::Request& request, const AccountsDeps& deps) {
  const auto body = read_json_body(request);
  if (!body) return bad_json_body_response();
  const std::string username = text_member(*body, "username");
  const std::string password = text_member(*body, "password");
  const std::string email = text_member(*body, "email");
  if (username.empty() || password.empty()) return detail(400, "Username and password are required");
  if (!auth::is_valid_username(username)) return detail(400, auth::kUsernameRuleMessage);

  const Caller caller = caller_of(request, deps);
  if (device_is_owned(deps) && !caller.owner_here) {
    auth::record_security_event(*deps.database, "register_blocked",
                                "remote registration attempt for user=" + username + " from " + caller.key,
                                deps.auth.now_seconds());
    return detail(403,
                  "This Sivo device already belongs to someone. Download the Sivo app to set up your own (" +
                      std::string(kProductWebAddress) + "), then sign in here with that account.");
  }
  if (auto broken = auth::check_password_rules(password)) return detail(400, *broken);
  // Another account's name in other letters is that account too: a second spelling would look
  // the same to every person on the device. The owner's names count once the device has an owner.
  const NewAccountName checked = check_new_account_name(deps, username);
  if (checked.verdict == NewAccountName::Verdict::error) {
    log::err("[Auth] the names of this device's accounts could not be read: " + checked.error);
    return token_unavailable();
  }
  const bool held_by_another =
      checked.verdict == NewAccountName::Verdict::held && checked.holder->account != kOwnerAccountId;
  if (setting(deps, password_key(username)) || names_the_owner(deps, username) || held_by_another)
    return detail(409, "That account already exists on this device. Sign in instead.");

  store_password_hash(*deps.database, username, auth::hash_password(password));
  if (!email.empty()) write_setting(deps, "local_email_" + username, email);
  settle_device_owner(deps, username);
  const auto account = auth::resolve_subject_user_id(*deps.database, username);
  if (!account) {
    log::err("[Auth] the new account " + username + " could not be given an id: " + account.error().message);
    return token_unavailable();
  }

  const std::string token =
      auth::issue_device_grant_token(*deps.database, &request.context, deps.jwt_secret,
                                     {username, "", "app", "account created"}, deps.auth.now_seconds());
  if (token.empty()) return token_unavailable();
  start_discovery_account_sync(deps, username, password, email, /*registering=*/true);
  return json_response(201, {{"access_token", token},
                             {"id", *account},
                             {"token", token},
                             {"user_id", *account},
                             {"username", username}});
}

http::Response auto_login(http::Request& request, const AccountsDeps& deps) {
  // The key comes in its header (the owner's tools) or as `key=` in the query (the sign-in link
  // that the node prints once at start).
  bool keyed = auth::carries_local_key(request.headers, deps.local_key);
  bool keyed_by_link = false;
  if (!keyed && !deps.local_key.empty()) {
    std::string_view query = request.query;
    while (!query.empty() && !keyed) {
      const size_t amp = query.find('&');
      const std::string_view piece = query.substr(0, amp);
      if (piece.starts_with("key=")) keyed = auth::constant_time_equals(piece.substr(4), deps.local_key);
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
    redirect.headers.set("Location", "/#key=" + deps.local_key);
    redirect.headers.set("Cache-Control", "no-store");
    return redirect;
  }

  // The model the chat would use now, as the chat resolves it; the stored choice is left as it is.
  const std::string active_model =
      deps.active_model ? deps.active_model() : setting(deps, "active_model").value_or("");
  const std::string name = setting(deps, "username").value_or("owner");
  const std::string token =
      auth::issue_subject_token(*deps.database, deps.jwt_secret, name, deps.auth.now_seconds());
  if (token.empty()) return token_unavailable();
  auto stored = setting(deps, password_key(name));
  if (!stored) stored = setting(deps, "local_password");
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

boost::asio::awaitable<http::Response> post_login(http::Request& request, const AccountsDeps& deps) {
  co_return co_await server::run_blocking_work(deps.blocking_pool, [&] { return login(request, deps); });
}
boost::asio::awaitable<http::Response> post_register(http::Request& request, const AccountsDeps& deps) {
  co_return co_await server::run_blocking_work(deps.blocking_pool,
                                               [&] { return register_account(request, deps); });
}
boost::asio::awaitable<http::Response> get_auto_login(http::Request& request, const AccountsDeps& deps) {
  co_return co_await server::run_blocking_work(deps.blocking_pool, [&] { return auto_login(request, deps); });
}

server::RouteTable sign_in_routes(const std::shared_ptr<const AccountsDeps>& deps) {
  using server::RouteAccess;
  return {
      {.method = "POST",
       .path = "/auth/login",
       .handler = common::with_deps(deps, post_login),
       .access = RouteAccess::public_,
       .repair = true},
      {.method = "POST",
       .path = "/auth/register",
       .handler = common::with_deps(deps, post_register),
       .access = RouteAccess::public_},
      {.method = "GET",
       .path = "/auth/auto",
       .handler = common::with_deps(deps, get_auto_login),
       .access = RouteAccess::local_key},
      {.method = "GET",
       .path = "/api/auth/auto",
       .handler = common::with_deps(deps, get_auto_login),
       .access = RouteAccess::local_key},
  };
}

}  // namespace sivo::api::accounts
