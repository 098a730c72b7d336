#include "server/auth/token_checks.h"

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/text.h"
#include "db/settings_store.h"
#include "db/stores/device_grants.h"
#include "db/stores/peer_links.h"
#include "server/app_state.h"
#include "server/auth/access_token.h"
#include "server/auth/local_key.h"
#include "server/auth/subject_user.h"
#include "server/auth/token_version.h"

namespace sivo::server::auth {
namespace {

bool is_visible_ascii_or_tab(std::string_view value) {
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 0x20 || u > 0x7e)) return false;
  }
  return true;
}

// `tv` as a signed 64-bit integer; a missing claim or one that is not an integer counts as 0.
int64_t token_version_claim(const nlohmann::json& claims) {
  const auto tv = claims.find("tv");
  if (tv == claims.end() || !tv->is_number_integer()) return 0;
  if (tv->is_number_unsigned()) {
    const uint64_t u = tv->get<uint64_t>();
    return u > static_cast<uint64_t>(INT64_MAX) ? -1
                                                : static_cast<int64_t>(u);  // never equal to a stored value
  }
  return tv->get<int64_t>();
}

}  // namespace

TokenKeys::TokenKeys(const AppState& state)
    : TokenKeys(state.database.get(), state.jwt_secret, state.local_key, state.auth) {}

std::string token_audience(const nlohmann::json& claims) {
  const auto aud = claims.find("aud_use");
  if (aud == claims.end() || !aud->is_string()) return "app";
  const std::string_view trimmed = text::trim(aud->get_ref<const std::string&>());
  return trimmed.empty() ? std::string("app") : std::string(trimmed);
}

bool check_device_grant(db::Database& db, const nlohmann::json& claims, int64_t now_unix_seconds) {
  const auto gid = claims.find("gid");
  if (gid == claims.end() || !gid->is_string()) return true;
  const std::string id(text::trim(gid->get_ref<const std::string&>()));
  if (id.empty()) return false;
  auto row = db::find_device_grant(db, id);
  if (!row || !row->has_value()) return false;
  if (!db::device_grant_is_live(**row, now_unix_seconds)) return false;
  db::touch_device_grant(db, id, now_unix_seconds);
  return true;
}

std::optional<nlohmann::json> verify_token_claims(db::Database& db, std::string_view secret,
                                                  std::string_view token, int64_t now_unix_seconds,
                                                  TokenAudience admit) {
  const std::string_view text = text::trim(token);
  if (text.empty() || secret.empty()) return std::nullopt;
  auto claims = decode_access_token(text, secret, now_unix_seconds);
  if (!claims) return std::nullopt;
  const std::string audience = token_audience(*claims);
  const bool admitted = audience == "app" || (admit == TokenAudience::app_or_peer && audience == "peer");
  if (!admitted) return std::nullopt;
  // A peer token is a paired device's credential, not a session: it lives by its grant alone,
  // which taking the pairing back or pairing the device again revokes. A password change or a
  // sign-out everywhere raises the version to end sessions; the account's devices stay in step.
  const auto gid = claims->find("gid");
  const bool paired_device = audience == "peer" && gid != claims->end() && gid->is_string();
  if (!paired_device && token_version_claim(*claims) != current_token_version(db)) return std::nullopt;
  // Only after the version passed: a token of a retired version never touches its grant.
  if (!check_device_grant(db, *claims, now_unix_seconds)) return std::nullopt;
  return claims;
}

std::optional<std::string> verify_access_token(db::Database& db, std::string_view secret,
                                               std::string_view token, int64_t now_unix_seconds,
                                               TokenAudience admit) {
  auto claims = verify_token_claims(db, secret, token, now_unix_seconds, admit);
  if (!claims) return std::nullopt;
  const auto sub = claims->find("sub");
  if (sub == claims->end() || !sub->is_string()) return std::nullopt;
  return sub->get<std::string>();
}

std::optional<std::string> read_bearer_header(const http::Headers& headers) {
  const auto value = headers.get("authorization");
  if (!value || !is_visible_ascii_or_tab(*value)) return std::nullopt;
  const size_t start = value->find_first_not_of(" \t");
  if (start == std::string_view::npos || !value->substr(start).starts_with("Bearer ")) return std::nullopt;
  return std::string(*value);
}

std::optional<std::string> bearer_token_text(const http::Headers& headers) {
  const auto value = headers.get("authorization");
  if (!value || !is_visible_ascii_or_tab(*value) || !value->starts_with("Bearer ")) return std::nullopt;
  const std::string_view token = text::trim(value->substr(7));
  if (token.empty()) return std::nullopt;
  return std::string(token);
}

std::optional<std::string> bearer_token_user(const TokenKeys& keys, const http::Headers& headers,
                                             TokenAudience admit) {
  const auto token = bearer_token_text(headers);
  if (!token || !keys.database) return std::nullopt;
  return verify_access_token(*keys.database, keys.jwt_secret, *token, keys.auth.now_seconds(), admit);
}

std::optional<std::string> peer_token_device(const TokenKeys& keys, const http::Headers& headers) {
  const auto token = bearer_token_text(headers);
  if (!token) return std::nullopt;
  return peer_token_device(keys, *token);
}

std::optional<std::string> peer_token_device(const TokenKeys& keys, std::string_view token) {
  if (token.empty() || !keys.database) return std::nullopt;
  const auto claims =
      verify_token_claims(*keys.database, keys.jwt_secret, token, keys.auth.now_seconds(), TokenAudience::app_or_peer);
  if (!claims || token_audience(*claims) != "peer") return std::nullopt;
  const auto gid = claims->find("gid");
  if (gid == claims->end() || !gid->is_string()) return std::nullopt;
  auto grant = db::find_device_grant(*keys.database, text::trim(gid->get_ref<const std::string&>()));
  if (!grant || !*grant || text::trim((*grant)->device_id).empty()) return std::nullopt;
  return std::string(text::trim((*grant)->device_id));
}

bool peer_token_is_pinned(db::Database& db, const nlohmann::json& claims) {
  if (token_audience(claims) != "peer") return false;
  const auto gid = claims.find("gid");
  if (gid == claims.end() || !gid->is_string()) return false;
  auto grant = db::find_device_grant(db, text::trim(gid->get_ref<const std::string&>()));
  if (!grant || !*grant || text::trim((*grant)->device_id).empty()) return false;
  RequestContext ctx;
  ctx.account_id = (*grant)->user_id > 0 ? (*grant)->user_id : kOwnerAccountId;
  return !db::peer_node_id(db, &ctx, text::trim((*grant)->device_id)).empty();
}

std::string device_account_name(db::Database& db) {
  return db::get_setting(db, nullptr, kOwnerAccountId, "username").value_or("owner");
}

std::optional<std::string> request_user_name(const TokenKeys& keys, const http::Request& request) {
  if (auto subject = bearer_token_user(keys, request.headers)) return subject;
  if (keys.database && is_local_owner_request(request, keys.local_key))
    return device_account_name(*keys.database);
  return std::nullopt;
}

nlohmann::json auth_required_body() { return {{"error", std::string(kAuthRequiredMessage)}, {"ok", false}}; }

http::Response auth_required_response() { return http::Response::json(401, dump_json(auth_required_body())); }

bool is_owner_request(const TokenKeys& keys, const http::Request& request) {
  if (keys.database) {
    if (auto header = read_bearer_header(request.headers)) {
      std::string_view rest = *header;
      rest.remove_prefix(rest.find_first_not_of(" \t"));
      rest.remove_prefix(std::string_view("Bearer ").size());
      const std::string_view token = text::trim(rest);
      auto claims = token.empty() ? std::nullopt
                                  : verify_token_claims(*keys.database, keys.jwt_secret, token,
                                                        keys.auth.now_seconds());
      if (claims) {
        const auto sub = claims->find("sub");
        // The device's account name is the owner only while no other account's row holds it.
        if (sub != claims->end() && sub->is_string() &&
            subject_is_owner(*keys.database, sub->get_ref<const std::string&>()))
          return true;
      }
    }
  }
  return is_local_owner_request(request, keys.local_key);
}

std::optional<nlohmann::json> require_local_host_or_auth(const TokenKeys& keys,
                                                         const http::Request& request) {
  if (require_device_user(keys, request)) return std::nullopt;
  return auth_required_body();
}

bool require_device_user(const TokenKeys& keys, const http::Request& request) {
  return is_local_owner_request(request, keys.local_key) ||
         bearer_token_user(keys, request.headers).has_value();
}

std::string build_grant_revoked_frame() {
  return dump_json(
      nlohmann::json{{"type", "error"},
                     {"error", "This device is no longer signed in to the account. Sign in again to reconnect."},
                     {"code", "grant_revoked"}});
}

}  // namespace sivo::server::auth
