#include "api/mesh/same_account.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "api/accounts/discovery_client.h"
#include "api/common/json_answer.h"
#include "api/common/json_body.h"
#include "core/http_reason.h"
#include "core/json.h"
#include "core/json_member.h"
#include "core/log.h"
#include "core/text.h"
#include "db/settings_store.h"
#include "db/stores/devices.h"
#include "db/stores/peer_links.h"
#include "http/tls_identity.h"
#include "mesh/endpoints.h"
#include "mesh/peer_client.h"
#include "server/auth/crypto_kit.h"
#include "server/auth/peer_offer.h"
#include "server/auth/token_issue.h"

namespace sivo::api::mesh_routes {
namespace {

namespace auth = server::auth;
using nlohmann::json;

constexpr auto kCheckLimit = std::chrono::seconds(6);
constexpr auto kOfferLimit = std::chrono::seconds(8);
constexpr auto kOfferGap = std::chrono::minutes(10);
constexpr int64_t kThirtyDays = 2'592'000;
constexpr size_t kOffersPerMinute = 600;

json refusal(std::string text) { return json{{"ok", false}, {"error", std::move(text)}}; }

std::string owner_setting(const MeshDeps& deps, const char* key) {
  return std::string(text::trim(db::get_setting(*deps.database, nullptr, kOwnerAccountId, key).value_or("")));
}

std::string base_of(const json& record) {
  auto picked = sivo::mesh::pick_peer_endpoint(record);
  if (!picked) picked = trimmed_text_member(record, "endpoint");
  return sivo::mesh::normalize_server_base_url(*picked);
}

// The key a node id gives, for a call that must reach that node; empty for no (or no valid) id.
std::string pin_of(const std::string& node_id) {
  return node_id.empty() ? std::string() : http::node_id_key_pin(node_id).value_or("");
}

// A request to the device's `path`: at its HTTPS port showing the key of `node_id` when it has
// one, else at its plain address as before.
HttpRequest device_request(const MeshDeps& deps, const std::string& base, const std::string& node_id,
                           const std::string& token, std::string method, std::string_view path,
                           std::chrono::milliseconds limit) {
  const std::string pin = pin_of(node_id);
  HttpRequest request = sivo::mesh::peer_request(*deps.http_client, pin.empty() ? base : sivo::mesh::https_base(base),
                                                 token, std::move(method), path, limit);
  if (!pin.empty()) request.pinned_key = pin;
  return request;
}

void record_same_account_peer(const MeshDeps& deps, const std::string& id, const std::string& name,
                              const std::string& base, const std::string& token, const std::string& node_id) {
  (void)db::store_peer_link(*deps.database, nullptr, id, base, token);
  (void)db::store_peer_node_id(*deps.database, nullptr, id, node_id);
  if (!node_id.empty()) sivo::mesh::pin_peer_token(*deps.http_client, token, node_id);
  deps.mesh_sync->forget_pairings();
  deps.mesh_sync->clear_token_refused(id);
  deps.mesh_sync->mark_sync_failed(id, false);
  sivo::mesh::PeerInfo peer;
  peer.device_id = id;
  peer.name = name;
  peer.online = true;
  peer.last_seen = base;
  deps.mesh_peers->upsert_mesh_peer(peer);
  (void)db::insert_device_row(*deps.database, nullptr, kOwnerAccountId, id, name);
}

}  // namespace

http::Response receive_account_pairing(http::Request& request, const MeshDeps& deps) {
  {
    std::lock_guard lock(deps.offer_windows->mutex);
    auto& window = deps.offer_windows->by_address["pair-account:" + request.peer.address];
    if (!window.admit(deps.auth.now_millis(), kOffersPerMinute, 60'000))
      return common::json_answer(refusal("Too many pairing offers; try again in a minute"));
  }
  auto parsed = common::required_json_body(request);
  if (auto* refused = std::get_if<http::Response>(&parsed)) return std::move(*refused);
  const json body = std::move(std::get<json>(parsed));
  const std::string id = trimmed_text_member(body, "device_id");
  const std::string offered = trimmed_text_member(body, "peer_token");
  if (id.empty() || offered.empty())
    return common::json_answer(refusal("A pairing offer needs device_id and peer_token"));
  if (id == deps.device_id) return common::json_answer(refusal("That is this device"));
  const std::string token = owner_setting(deps, "discovery_token");
  const std::string username = owner_setting(deps, "username");
  if (token.empty() || username.empty())
    return common::json_answer(refusal("This device is not signed in to an account"));
  const auto env = deps.effective_env();
  auto devices = accounts::lookup_discovery_devices(*deps.http_client, accounts::discovery_env_urls(env),
                                                    username, token);
  if (!devices)
    return common::json_answer(refusal("Could not check the account right now: " + devices.error().message));
  const json* record = nullptr;
  for (const json& d : *devices)
    if (trimmed_text_member(d, "device_id") == id) record = &d;
  if (!record) return common::json_answer(refusal("That device is not on this account"));
  const std::string base = base_of(*record);

  // The offered token is proved on the device the account lists (a page far past any real one), at
  // its HTTPS port showing the key it named when it named one: the pairing is then pinned to it.
  std::string sender_node = trimmed_text_member(body, "node_id");
  if (pin_of(sender_node).empty()) sender_node.clear();
  HttpRequest check = device_request(deps, base, sender_node, offered, "GET", "/api/sync/pull?since=9000000000000",
                                     std::chrono::duration_cast<std::chrono::milliseconds>(kCheckLimit));
  auto reply = deps.http_client->fetch(std::move(check));
  if (!reply)
    return common::json_answer(refusal("The device at " + base +
                                       " could not be reached to check the token: " + reply.error().message));
  if (reply->head.status < 200 || reply->head.status > 299)
    return common::json_answer(
        refusal(fmt::format("The device at {} answered {} {} to the offered token", base, reply->head.status,
                            http_reason_phrase(reply->head.status))));
  std::string name = trimmed_text_member(body, "device_name");
  if (name.empty()) name = trimmed_text_member(*record, "device_name");
  if (name.empty()) name = "Sivo device";
  record_same_account_peer(deps, id, name, base, offered, sender_node);
  log::out("[Mesh] Paired with " + name + " (" + id + ") at " + base + ": same account (it offered)");
  log::out("[Mesh] the pairing with " + id + (sender_node.empty() ? " is unpinned" : " is pinned to its node id"));
  const std::string ours = auth::issue_sole_peer_token(*deps.database, nullptr, deps.jwt_secret, username, id,
                                                       name, deps.auth.now_seconds());
  json answer{{"ok", true}, {"device_id", deps.device_id}, {"device_name", deps.device_name}, {"token", ours}};
  if (!deps.node_id.empty()) answer["node_id"] = deps.node_id;
  return common::json_answer(answer);
}

bool token_expires_within_30_days(std::string_view token, int64_t now_unix_seconds) {
  const size_t first = token.find('.');
  const size_t second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos) return true;
  const auto payload = auth::base64url_decode(token.substr(first + 1, second - first - 1));
  if (!payload) return true;
  auto claims = parse_json(*payload);
  if (!claims || !claims->is_object() || !(*claims)["exp"].is_number()) return true;
  return (*claims)["exp"].get<double>() - static_cast<double>(now_unix_seconds) <= kThirtyDays;
}

int offer_account_pairings(const MeshDeps& deps) {
  const std::string token = owner_setting(deps, "discovery_token");
  const std::string username = owner_setting(deps, "username");
  if (token.empty() || username.empty()) return 0;
  const auto env = deps.effective_env();
  auto devices = accounts::lookup_discovery_devices(*deps.http_client, accounts::discovery_env_urls(env),
                                                    username, token);
  if (!devices) return 0;
  sivo::mesh::upsert_discovered_peers(*deps.mesh_peers, *devices, deps.device_id);
  int paired = 0;
  const int64_t now = deps.auth.now_seconds();
  for (const json& record : *devices) {
    const std::string id = trimmed_text_member(record, "device_id");
    if (id.empty() || id == deps.device_id) continue;
    const std::string held = owner_setting(deps, ("peer_token_" + id).c_str());
    const bool needs =
        held.empty() || token_expires_within_30_days(held, now) || deps.mesh_sync->token_refused(id);
    if (!needs) continue;
    const std::string base = base_of(record);
    if (!sivo::mesh::normalize_peer_endpoint(base)) continue;  // never a loopback address
    if (!deps.mesh_sync->offer_due(id, deps.auth.clock->steady_now(), kOfferGap)) continue;
    const std::string listed = trimmed_text_member(record, "device_name");
    const auth::PeerCredentialOffer offer =
        auth::build_peer_credential_offer({deps.device_id, deps.device_name, *deps.database, deps.jwt_secret},
                                          username, {id, listed, base}, now);
    // A device that names its node id gets the offer (our token) only at its HTTPS port showing
    // that key; one that names none is offered as before.
    const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(kOfferLimit);
    const std::string their_node = sivo::mesh::announced_node_id(*deps.http_client, base, limit);
    HttpRequest post = device_request(deps, base, their_node, "", "POST", "/api/mesh/pair/account", limit);
    post.headers.emplace_back("Content-Type", "application/json");
    json offered = offer.body;
    if (!deps.node_id.empty()) offered["node_id"] = deps.node_id;
    post.body = dump_json(offered);
    auto reply = deps.http_client->fetch(std::move(post));
    std::string failure;
    std::optional<json> body;
    if (!reply)
      failure = "did not answer: " + reply.error().message;
    else if (reply->head.status == 404 || reply->head.status == 405)
      failure = "runs a build without account pairing";
    else if (auto parsed = parse_json(reply->body); !parsed || !parsed->is_object())
      failure = "answered something that is not JSON: " +
                (parsed ? std::string("not an object") : parsed.error().message);
    else
      body = std::move(*parsed);
    if (!body) {
      log::out(fmt::format("[Mesh] {} ({}) at {} {}; the pairing offer repeats in 10 min", listed, id, base,
                           failure));
      continue;
    }
    const std::string given = trimmed_text_member(*body, "token");
    if (body->value("ok", json()) == true && trimmed_text_member(*body, "device_id") == id &&
        !given.empty() && (their_node.empty() || trimmed_text_member(*body, "node_id") == their_node)) {
      const std::string name = trimmed_text_member(*body, "device_name").empty()
                                   ? listed
                                   : trimmed_text_member(*body, "device_name");
      record_same_account_peer(deps, id, name, base, given, their_node);
      log::out(fmt::format("[Mesh] Paired with {} ({}) at {}: same account", name, id, base));
      ++paired;
    } else {
      const std::string why = trimmed_text_member(*body, "error").empty()
                                  ? "no token in the answer"
                                  : trimmed_text_member(*body, "error");
      log::out(fmt::format("[Mesh] {} ({}) at {} declined the pairing offer: {}", listed, id, base, why));
    }
  }
  return paired;
}

}  // namespace sivo::api::mesh_routes
