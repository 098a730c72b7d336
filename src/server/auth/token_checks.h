// The authentication checks that the account layer and the handlers make: verifying a token
// (signature, expiry, token version, live device grant), taking it from the Authorization header,
// the shared 401 refusal, the owner test and the local-or-token gate.
//
// Checks are silent: a failure logs nothing and tells the client nothing beyond the refusal.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "db/database.h"
#include "http/message.h"
#include "server/auth/auth_state.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::server::auth {

// What the request checks below read of a node: its database (none: no token verifies), its
// token-signing secret, the owner's local key and the clock of its auth values. A state converts to
// its own keys; a route family builds them from the pieces it receives.
struct TokenKeys {
  TokenKeys(db::Database* database, const std::string& jwt_secret, const std::string& local_key,
            const AuthState& auth)
      : database(database), jwt_secret(jwt_secret), local_key(local_key), auth(auth) {}
  TokenKeys(const AppState& state);  // NOLINT(google-explicit-constructor): the state's own keys

  db::Database* database;
  const std::string& jwt_secret;
  const std::string& local_key;
  const AuthState& auth;
};

// Which token audiences a check admits. An "app" token (or one without an audience) is the user's
// own credential; a "peer" token is what this device hands another device, and it works only on
// the routes where a peer may act.
enum class TokenAudience {
  app_only,
  app_or_peer,
};

// The audience of verified claims: the trimmed `aud_use` text, "app" when missing, blank or not text.
std::string token_audience(const nlohmann::json& claims);

inline constexpr std::string_view kAuthRequiredMessage = "Authentication required. Use /auth/login first.";

// The grant check of a verified token: a token without a string `gid` passes untouched; a blank
// `gid`, a missing row or a database error fails; a live grant passes and slides its expiry.
bool check_device_grant(db::Database& db, const nlohmann::json& claims, int64_t now_unix_seconds);

// The verified claims of a token text: trimmed, signature and expiry (with `secret`), the audience
// among those admitted, `tv` equal to the current token version (a "peer" token bound to a grant
// is a paired device's and lives by its grant alone), then the grant check. Nothing on any failure.
std::optional<nlohmann::json> verify_token_claims(db::Database& db, std::string_view secret,
                                                  std::string_view token, int64_t now_unix_seconds,
                                                  TokenAudience admit = TokenAudience::app_only);
// The `sub` of a verified token when it is a JSON string (untrimmed).
std::optional<std::string> verify_access_token(db::Database& db, std::string_view secret,
                                               std::string_view token, int64_t now_unix_seconds,
                                               TokenAudience admit = TokenAudience::app_only);

// The whole first Authorization value when it is visible ASCII (tabs allowed) and begins, after
// leading white space, with "Bearer ". Nothing is verified.
std::optional<std::string> read_bearer_header(const http::Headers& headers);
// The token of a bearer credential: the first Authorization value, visible ASCII and tabs only,
// beginning exactly with "Bearer "; the trimmed rest, when not empty.
std::optional<std::string> bearer_token_text(const http::Headers& headers);

// The subject of a valid bearer token in the request's headers.
std::optional<std::string> bearer_token_user(const TokenKeys& keys, const http::Headers& headers,
                                             TokenAudience admit = TokenAudience::app_only);

// The device a valid "peer" bearer token was handed to (its grant's device id); nothing for an app
// token, a token without a live grant, or no valid token. Blocking.
std::optional<std::string> peer_token_device(const TokenKeys& keys, const http::Headers& headers);
// The same for a token's text as a socket keeps it. Blocking.
std::optional<std::string> peer_token_device(const TokenKeys& keys, std::string_view token);

// Whether verified claims are a "peer" token whose pairing is pinned to the device's node key:
// this device recorded, for the account of the token's grant, the node id the device its grant
// names showed at the pairing. Such a device calls over TLS to this node's key. Blocking.
bool peer_token_is_pinned(db::Database& db, const nlohmann::json& claims);

// The device's account name: the `username` setting as stored, "owner" when missing.
std::string device_account_name(db::Database& db);

// The name a request acts under: the subject of a valid "app" bearer token; without one, for the owner's
// own machine (a direct local request with the local key), the device's account name. Nothing
// otherwise: a token that no longer verifies, or plain locality, names nobody.
std::optional<std::string> request_user_name(const TokenKeys& keys, const http::Request& request);

// {"error": "...", "ok": false} (members in name order) and the 401 answer that carries it.
nlohmann::json auth_required_body();
http::Response auth_required_response();

// The owner: a valid "app" token whose subject is the owner (`subject_is_owner`: "owner", or the
// device's account name unless another account's row holds it), or a direct local request that
// carries the local key. Locality alone never makes the owner.
bool is_owner_request(const TokenKeys& keys, const http::Request& request);

// The gate of routes that the device's user or any valid token may use: the local owner (direct
// local request with the local key) or a valid bearer token. Nothing when the request may go on;
// otherwise the refusal body, which the caller answers with status 401.
std::optional<nlohmann::json> require_local_host_or_auth(const TokenKeys& keys, const http::Request& request);

// The same gate as a yes-or-no.
bool require_device_user(const TokenKeys& keys, const http::Request& request);

// The frame a chat or sync socket sends, in place of handling a frame, once its connection's token
// no longer verifies: {"type":"error","error":"This device is no longer signed in to the account.
// Sign in again to reconnect.","code":"grant_revoked"} as text.
std::string build_grant_revoked_frame();

}  // namespace sivo::server::auth
