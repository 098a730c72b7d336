#include "server/auth/account_layer.h"

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "db/stores/device_grants.h"
#include "http/query_params.h"
#include "server/app_state.h"
#include "server/auth/local_key.h"
#include "server/auth/peer_allow_list.h"
#include "server/auth/subject_user.h"
#include "server/auth/token_checks.h"
#include "server/blocking_work.h"
#include "server/client_address.h"
#include "server/route_policy.h"

namespace sivo::server::auth {
namespace {

// The verified claims of the Authorization token, else of the first `token=` piece of the raw
// query that verifies; a "peer" token counts only where the route lets peers act.
std::optional<nlohmann::json> token_claims(const AppState& state, const http::Request& request,
                                           TokenAudience admit, bool query_tokens) {
  const auto verified = [&](std::string_view token) -> std::optional<nlohmann::json> {
    auto claims = verify_token_claims(*state.database, state.jwt_secret, token, state.auth.now_seconds(), admit);
    if (!claims) return std::nullopt;
    const auto sub = claims->find("sub");
    if (sub == claims->end() || !sub->is_string()) return std::nullopt;
    return claims;
  };
  if (auto token = bearer_token_text(request.headers))
    if (auto claims = verified(*token)) return claims;
  if (!query_tokens) return std::nullopt;
  std::string_view query = request.query;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    if (piece.starts_with("token=")) {
      if (auto claims = verified(piece.substr(6))) return claims;
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

// The device a "peer" token's grant names; empty when the grant names none.
std::string grant_device(db::Database& db, const nlohmann::json& claims) {
  const auto gid = claims.find("gid");
  if (gid == claims.end() || !gid->is_string()) return {};
  auto grant = db::find_device_grant(db, text::trim(gid->get_ref<const std::string&>()));
  if (!grant || !*grant) return {};
  return std::string(text::trim((*grant)->device_id));
}

// A credential of the request that is a paired device's token pinned to that device's key, sent in
// clear across the network: such a device calls this node over TLS to its key, so the same token
// arriving as plain HTTP from elsewhere is a copy taken off the wire or a caller that skipped the
// encryption. Over TLS, and from this machine directly (its bytes never cross a wire), it passes.
// Blocking (a grant and a setting are read).
bool pinned_peer_token_in_clear(const AppState& state, const http::Request& request) {
  if (request.peer.tls || !state.database || is_local_unforwarded_request(request.peer, request.headers))
    return false;
  const auto pinned = [&](std::string_view token) {
    auto claims = verify_token_claims(*state.database, state.jwt_secret, token, state.auth.now_seconds(),
                                      TokenAudience::app_or_peer);
    return claims && peer_token_is_pinned(*state.database, *claims);
  };
  if (auto token = bearer_token_text(request.headers); token && pinned(*token)) return true;
  std::string_view query = request.query;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    if (piece.starts_with("token=") && pinned(piece.substr(6))) return true;
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return false;
}

http::Response peer_token_in_clear_response() {
  const nlohmann::json body = {
      {"error", "A paired device's token is accepted here only over the encrypted connection."},
      {"ok", false}};
  return http::Response::json(401, dump_json(body));
}

http::Response account_unresolved_response() {
  const nlohmann::json body = {
      {"detail", "This device could not work out which account the request belongs to."},
      {"error", "account_unresolved"},
      {"ok", false}};
  return http::Response::json(503, dump_json(body));
}

// The 403 of a row only the device's owner may use, answered before its handler runs.
http::Response owner_only_response() {
  const nlohmann::json body = {{"error", "Only the owner of this device can do this."}, {"ok", false}};
  return http::Response::json(403, dump_json(body));
}

// The 403 of a paired device that the owner has not allowed to read files here.
http::Response peer_reads_refused_response() {
  const nlohmann::json body = {
      {"detail", "This device's owner has not allowed that device to read files here."},
      {"error", "not_allowed"},
      {"ok", false}};
  return http::Response::json(403, dump_json(body));
}

struct Resolution {
  bool authenticated = false;
  // The request carries a pinned peer token in clear (see pinned_peer_token_in_clear).
  bool peer_token_in_clear = false;
  // The request acts as the owner: a token of the owner's account, or the owner's own machine.
  bool owner = false;
  int64_t account = kOwnerAccountId;
  std::optional<std::string> error;
  // The credential is a paired device's "peer" token.
  bool paired_device = false;
  // On a row that reads files for a paired device: the device its token stands for, and whether
  // the owner's allow-list lets it read files here.
  std::string device;
  bool reads_files = false;
};

Resolution resolve(AppState& state, const http::Request& request, const RouteLookup& route, TokenAudience admit,
                   bool query_tokens) {
  Resolution out;
  if (pinned_peer_token_in_clear(state, request)) {
    out.peer_token_in_clear = true;
    return out;
  }
  if (state.database) {
    if (auto claims = token_claims(state, request, admit, query_tokens)) {
      const std::string subject = (*claims)["sub"].get<std::string>();
      auto id = resolve_subject_user_id(*state.database, subject);
      if (!id) {
        out.error = id.error().message;
        return out;
      }
      out.authenticated = true;
      out.account = *id;
      out.owner = *id == kOwnerAccountId && subject_is_owner(*state.database, subject);
      out.paired_device = token_audience(*claims) == "peer";
      if (out.paired_device && route.route && route.route->access == RouteAccess::owner_peer_reads) {
        out.device = grant_device(*state.database, *claims);
        out.reads_files = peer_device_allowed(*state.database, out.device, kReadFilesEntry);
      }
      return out;
    }
  }
  // The owner's own tools on this machine prove themselves with the local key.
  if (is_local_owner_request(request, state.local_key)) out.authenticated = out.owner = true;
  return out;
}

// Whether the request brings a link that the row's verifier accepts for its path.
bool link_opens(AppState& state, const RouteLookup& route, const http::Request& request) {
  const SignedLink& rule = *route.route->link;
  std::optional<std::string> link;
  if (rule.from == SignedLink::From::query_param) {
    link = http::last_query_value(request.query, rule.name);
  } else {
    for (const auto& [name, value] : route.params)
      if (name == rule.name) link = value;
  }
  return link && !link->empty() && rule.verifier->opens(state, *link, route.params);
}

bool is_signed_link(const RouteLookup& route) {
  return route.route && route.route->access == RouteAccess::signed_link;
}

// A credential costs a few indexed reads (and at most one grant write an hour): they go to the
// blocking pool. A request without one needs no database and stays on its thread.
// A signed-link row's query carries its link, never an access token.
bool carries_credential(const RouteLookup& route, const http::Request& request) {
  return request.headers.has("authorization") ||
         (!is_signed_link(route) && request.query.find("token=") != std::string::npos);
}

TokenAudience audience_of(const RouteLookup& route) {
  return route.route &&
                 (route.route->access == RouteAccess::peer || route.route->access == RouteAccess::owner_peer ||
                  route.route->access == RouteAccess::owner_peer_reads)
             ? TokenAudience::app_or_peer
             : TokenAudience::app_only;
}

// The layer's rules once the request's account is resolved.
std::optional<http::Response> admit_resolved(AppState& state, const RouteLookup& route,
                                             http::Request& request, const Resolution& resolution) {
  const bool signed_link = is_signed_link(route);
  if (resolution.error) {
    log::out("[Auth] could not work out which account this request is: " + *resolution.error);
    return account_unresolved_response();
  }
  if (resolution.peer_token_in_clear) {
    log::out("[Auth] a paired device's token came from " + request.peer.address + " over plain HTTP to " +
             request.path + "; refused (it is accepted over TLS)");
    return peer_token_in_clear_response();
  }

  if (!is_local_unforwarded_request(request.peer, request.headers)) {
    if (!state.auth.rate_limiter.allows(forwarded_client_ip(request.peer, request.headers),
                                        state.auth.now_millis())) {
      http::Response refused = http::Response::text(429, "Rate limit exceeded.");
      refused.headers.set("retry-after", "10");
      return refused;
    }
  }

  if (signed_link) {
    if (!(route.route->link->token_passes && resolution.authenticated) && !link_opens(state, route, request))
      return auth_required_response();
  } else if (!resolution.authenticated && !admits_without_credential(request.method, request.path, route)) {
    return auth_required_response();
  }
  // A row kept to the owner is refused here for every other account, so no handler can forget it.
  if (route.route && route.route->access == RouteAccess::owner && !resolution.owner)
    return owner_only_response();
  const RouteAccess access = route.route ? route.route->access : RouteAccess::token;
  if ((access == RouteAccess::owner_sign_in || access == RouteAccess::owner_peer ||
       access == RouteAccess::owner_peer_reads) &&
      !resolution.owner)
    return auth_required_response();
  // A paired device reads files here only where the owner said it may.
  if (access == RouteAccess::owner_peer_reads && resolution.paired_device) {
    if (!resolution.reads_files) {
      log::out("[Auth] paired device " + (resolution.device.empty() ? std::string("(unnamed)") : resolution.device) +
               " asked to read files at " + request.path + "; refused (the owner has not allowed it)");
      return peer_reads_refused_response();
    }
    request.context.paired_device = resolution.device;
  }

  request.context.account_id = resolution.account;
  return std::nullopt;
}

}  // namespace

std::optional<AccountAdmission> admit_request_account_at_once(AppState& state, const RouteLookup& route,
                                                              http::Request& request) {
  if (carries_credential(route, request)) return std::nullopt;
  const Resolution resolution = resolve(state, request, route, audience_of(route), !is_signed_link(route));
  return AccountAdmission{.refusal = admit_resolved(state, route, request, resolution)};
}

boost::asio::awaitable<std::optional<http::Response>> admit_request_account(AppState& state,
                                                                            const RouteLookup& route,
                                                                            http::Request& request) {
  if (auto at_once = admit_request_account_at_once(state, route, request))
    co_return std::move(at_once->refusal);
  const TokenAudience admit = audience_of(route);
  const bool signed_link = is_signed_link(route);
  const Resolution resolution =
      co_await run_blocking_work(state, [&] { return resolve(state, request, route, admit, !signed_link); });
  co_return admit_resolved(state, route, request, resolution);
}

}  // namespace sivo::server::auth
