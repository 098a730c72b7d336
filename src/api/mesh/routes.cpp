#include "api/mesh/routes.h"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "api/accounts/discovery_client.h"
#include "api/accounts/password_keys.h"
#include "api/common/json_answer.h"
#include "api/common/json_body.h"
#include "api/common/route_deps.h"
#include "api/mesh/fleet.h"
#include "api/mesh/handoff_dispatch.h"
#include "api/mesh/same_account.h"
#include "api/mesh/shared_conversations.h"
#include "core/env.h"
#include "core/env_table.h"
#include "core/json.h"
#include "core/json_member.h"
#include "core/log.h"
#include "core/public_fetch.h"
#include "core/text.h"
#include "db/settings_store.h"
#include "db/stores/device_grants.h"
#include "db/stores/devices.h"
#include "db/stores/peer_links.h"
#include "http/query_params.h"
#include "http/tls_identity.h"
#include "mesh/endpoints.h"
#include "mesh/handoff_inbox.h"
#include "mesh/p2p_transport.h"
#include "mesh/pairing_code.h"
#include "mesh/peer_client.h"
#include "mesh/placement.h"
#include "mesh/power_report.h"
#include "mesh/tailscale_identity.h"
#include "server/auth/crypto_kit.h"
#include "server/auth/passwords.h"
#include "server/auth/security_events.h"
#include "server/auth/subject_user.h"
#include "server/auth/token_issue.h"
#include "server/blocking_work.h"
#include "server/client_address.h"

namespace sivo::api::mesh_routes {
namespace {

namespace asio = boost::asio;
namespace auth = server::auth;
using common::with_deps;
using nlohmann::json;

constexpr int64_t kCodeLifetimeSeconds = 300;
// Wrong tries one client may spend on a code (its fifth closes the code to it), and wrong tries of
// all clients together (the twentieth ends the code): a client alone can never end a code that
// another device is about to send, and many addresses together still get only twenty guesses.
constexpr int64_t kWrongTriesPerClient = 4;
constexpr int64_t kWrongTriesInAll = 19;
constexpr size_t kMaxForwardCandidates = 5;
constexpr auto kForwardLimit = std::chrono::seconds(5);
constexpr size_t kPingAnswerLimit = 64 * 1024;

using common::json_answer;

bool has_text(const json& body, const char* key) {
  return body.is_object() && body.contains(key) && body[key].is_string();
}

// POST /api/mesh/pair/generate: a code of this account, live for five minutes: six secret digits
// and four that commit to this node's key ("123456-7890"), so the device it is typed on pairs only
// with the node that shows this key.
http::Response pair_generate(http::Request& request, const MeshDeps& deps) {
  const auto keys = deps.keys();
  if (!auth::require_device_user(keys, request)) return auth::auth_required_response();
  const std::string random = auth::secure_random_bytes(4);
  uint32_t number = 0;
  for (unsigned char c : random) number = (number << 8) | c;
  const std::string code =
      sivo::mesh::shown_pairing_code(fmt::format("{:06d}", number % 1'000'000), deps.node_id);
  const json record{
      {"code", code},
      {"username",
       auth::request_user_name(keys, request).value_or(auth::device_account_name(*deps.database))},
      {"device_id", deps.device_id},
      {"device_name", deps.device_name},
      {"expires_at", deps.auth.now_seconds() + kCodeLifetimeSeconds},
      {"attempts", 0}};
  (void)db::upsert_setting(*deps.database, &request.context, kOwnerAccountId, "pair_code", dump_json(record));
  return json_answer(200, json{{"code", code}, {"expires_in_min", 5}, {"device_name", deps.device_name}});
}

// A live pairing code of some account of this device.
struct LiveCode {
  int64_t account = kOwnerAccountId;
  json record;
};

std::vector<LiveCode> live_codes(db::Database& db, int64_t now) {
  std::vector<LiveCode> codes;
  for (int64_t owner : db::setting_owner_ids(db, "pair_code")) {
    auto stored = db::read_setting_row(db, owner, "pair_code");
    if (!stored || stored->empty()) continue;
    auto parsed = parse_json(*stored);
    if (!parsed || !parsed->is_object() || !(*parsed)["code"].is_string()) continue;
    const int64_t expires = (*parsed).value("expires_at", json(0)).is_number_integer()
                                ? (*parsed)["expires_at"].get<int64_t>()
                                : 0;
    if (expires < now) continue;
    codes.push_back({owner, std::move(*parsed)});
  }
  return codes;
}

// The base URL of the device that sent a connect: the endpoint it names when that is a usable peer
// endpoint, else its connection's address with the port it names; empty when neither is one (a
// sender on this machine: a loopback address is never a peer's, or the sync would call this
// machine's own ports).
std::string sender_endpoint(const http::Request& request, const json& body) {
  if (auto named = sivo::mesh::normalize_peer_endpoint(text_member_or(body, "endpoint"))) return *named;
  const int64_t port =
      body.is_object() && body.value("port", json()).is_number_integer() ? body["port"].get<int64_t>() : 0;
  if (port < 1 || port > 65535) return {};
  const std::string host = request.peer.address.find(':') != std::string::npos
                               ? "[" + request.peer.address + "]"
                               : request.peer.address;
  return sivo::mesh::normalize_peer_endpoint("http://" + host + ":" + std::to_string(port)).value_or("");
}

// The code holder's side: the code matches one of this device's live codes.
json complete_pairing(http::Request& request, const MeshDeps& deps, const LiveCode& live, const json& body) {
  db::Database& db = *deps.database;
  RequestContext ctx = request.context;
  ctx.account_id = live.account;  // the pairing belongs to the account that made the code
  const std::string id = has_text(body, "device_id") ? text_member_or(body, "device_id") : "unknown";
  const std::string name =
      has_text(body, "device_name") ? text_member_or(body, "device_name") : "Unknown Device";
  const std::string endpoint = sender_endpoint(request, body);
  sivo::mesh::PeerInfo peer;
  peer.device_id = id;
  peer.name = name;
  peer.platform = has_text(body, "platform") ? text_member_or(body, "platform") : "unknown";
  peer.online = true;
  if (!endpoint.empty()) peer.last_seen = endpoint;
  deps.mesh_peers->upsert_mesh_peer(peer);
  (void)db::insert_device_row(db, &ctx, kOwnerAccountId, id, name);
  // The sender's token comes afterwards, on a call that proves it holds ours; only the address it
  // was paired at is recorded now.
  (void)db::store_peer_link(db, &ctx, id, endpoint, "");
  // The sender's node id: the token it hands over next is pinned to that key. A sender that names
  // none (or no node id) leaves the pairing unpinned.
  const std::string sender_node(text::trim(text_member_or(body, "node_id")));
  (void)db::store_peer_node_id(db, &ctx, id, http::node_id_key_pin(sender_node) ? sender_node : "");
  deps.mesh_sync->forget_pairings();
  (void)db::upsert_setting(db, &ctx, kOwnerAccountId, "pair_code", "");
  const std::string subject = text_member_or(live.record, "username").empty()
                                  ? auth::device_account_name(db)
                                  : text_member_or(live.record, "username");
  const std::string token =
      auth::issue_sole_peer_token(db, &ctx, deps.jwt_secret, subject, id, name, deps.auth.now_seconds());
  log::out("[Mesh] Paired with " + name + " (" + id + ") at " + (endpoint.empty() ? "no address" : endpoint) +
           ": by code");
  json answer{{"ok", true},
              {"device_id", deps.device_id},
              {"device_name", deps.device_name},
              {"token", token},
              {"message", "Linked with " + deps.device_name}};
  if (!deps.node_id.empty()) answer["node_id"] = deps.node_id;
  return answer;
}

// The wrong tries of `client` on a live code (the record's `tries_by`, per connecting address).
int64_t client_tries(const json& record, const std::string& client) {
  const auto by = record.find("tries_by");
  if (by == record.end() || !by->is_object()) return 0;
  const auto tries = by->find(client);
  return tries != by->end() && tries->is_number_integer() ? tries->get<int64_t>() : 0;
}

// Whether the code is closed to the client: it spent its wrong tries on it.
bool closed_to(const LiveCode& live, const std::string& client) {
  return client_tries(live.record, client) > kWrongTriesPerClient;
}

// Counts a wrong try of the client against every live code that is still open to it: the client's
// fifth closes that code to the client alone, and the twentieth of all clients ends it. A client
// the code is closed to is answered so without counting, so one client never uses up the tries
// that end a code for everyone.
json count_wrong_try(const MeshDeps& deps, std::vector<LiveCode>& codes, const std::string& client) {
  bool refused = false;
  for (LiveCode& live : codes) {
    if (closed_to(live, client)) {
      refused = true;
      continue;
    }
    RequestContext ctx;
    ctx.account_id = live.account;
    const int64_t attempts =
        (live.record.value("attempts", json(0)).is_number_integer() ? live.record["attempts"].get<int64_t>()
                                                                    : 0) +
        1;
    const int64_t mine = client_tries(live.record, client) + 1;
    if (attempts > kWrongTriesInAll) {
      (void)db::upsert_setting(*deps.database, &ctx, kOwnerAccountId, "pair_code", "");
      auth::record_security_event(
          *deps.database, "pair_code_bruteforce",
          "pairing code invalidated after " + std::to_string(attempts) + " failed attempts",
          deps.auth.now_seconds());
      log::out(fmt::format("[Mesh] A pairing code ended after {} wrong tries; the last came from {}",
                           attempts, client));
      refused = true;
      continue;
    }
    live.record["attempts"] = attempts;
    if (!live.record["tries_by"].is_object()) live.record["tries_by"] = json::object();
    live.record["tries_by"][client] = mine;
    (void)db::upsert_setting(*deps.database, &ctx, kOwnerAccountId, "pair_code", dump_json(live.record));
    if (mine > kWrongTriesPerClient) {
      auth::record_security_event(*deps.database, "pair_code_bruteforce",
                                  "pairing code closed to " + client + " after " + std::to_string(mine) +
                                      " failed attempts",
                                  deps.auth.now_seconds());
      log::out(fmt::format("[Mesh] A pairing code is closed to {} after {} wrong tries from there; it stays "
                           "open to other devices",
                           client, mine));
      refused = true;
    }
  }
  if (refused)
    return json{{"ok", false},
                {"error", "Too many attempts — pairing code invalidated. Generate a new code."}};
  return json{{"ok", false}, {"error", "Invalid or expired pairing code"}};
}

struct Candidate {
  std::string label;
  std::string url;
};

// A call to a peer's `path` through the one peer road and the outbound screen with the peer rule
// (the host resolved once and pinned, never this machine): a body (none for a GET) and, when
// `pin` is set, the peer's HTTPS port required to show that key. Blocking.
std::optional<json> call_peer_json(HttpClient& client, const std::string& base, const std::string& path,
                                   const std::string& token, const std::optional<json>& body,
                                   const std::string& pin = "") {
  HttpRequest request = sivo::mesh::peer_request(
      client, pin.empty() ? base : sivo::mesh::https_base(base), token, body ? "POST" : "GET", path,
      std::chrono::duration_cast<std::chrono::milliseconds>(kForwardLimit));
  if (!pin.empty()) request.pinned_key = pin;
  if (body) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = dump_json(*body);
  }
  const std::string url = request.url;
  if (auto refused = screen_outbound_request(request, sivo::mesh::peer_address_policy()); !refused) {
    log::out("[Mesh] Not sent to " + url + ": " + refused.error().message);
    return std::nullopt;
  }
  auto reply = client.fetch(std::move(request));
  if (!reply) {
    log::out("[Mesh] " + url + (reply.error().kind == HttpErrorKind::tls ? " did not show the key it named: "
                                                                          : " could not be reached: ") +
             reply.error().message);
    return std::nullopt;
  }
  auto parsed = parse_json(reply->body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  parsed->emplace("_status", reply->head.status);
  return std::move(*parsed);
}


// The device that does not hold the code: only its own signed-in user may send it on, and only the
// code goes out. Our token goes to the code holder once it has accepted, on a call made with the
// token it gave us. A code with check digits goes only to a device whose key they name (the key
// its ping names, which its HTTPS port must then show): a machine that answers at the address
// with a key of its own never sees the code. A code of six digits alone is refused before it
// gets here (see pair_connect).
json forward_pairing(http::Request& request, const MeshDeps& deps, const std::string& code,
                     const json& body) {
  db::Database& db = *deps.database;
  const std::optional<sivo::mesh::PairingCode> typed = sivo::mesh::read_pairing_code(code);
  const bool names_key = typed && !typed->check.empty();
  bool refused_key = false;
  std::vector<Candidate> candidates;
  const std::string hint(text::trim(text_member_or(body, "endpoint")));
  if (!hint.empty()) {
    candidates.push_back({"endpoint_hint", sivo::mesh::normalize_server_base_url(hint)});
  } else {
    for (const sivo::mesh::PeerInfo& peer : deps.mesh_peers->peers()) {
      if (!peer.online || !peer.last_seen || peer.last_seen->empty()) continue;
      const std::string url = sivo::mesh::normalize_server_base_url(*peer.last_seen);
      if (!sivo::mesh::normalize_peer_endpoint(url)) continue;  // never a loopback address
      if (std::ranges::any_of(candidates, [&](const Candidate& c) { return c.url == url; })) continue;
      candidates.push_back({peer.device_id, url});
      if (candidates.size() >= kMaxForwardCandidates) break;
    }
  }
  const auto keys = deps.keys();
  const std::string subject = auth::request_user_name(keys, request).value_or(auth::device_account_name(db));
  json offer{{"code", code},        {"device_id", deps.device_id}, {"device_name", deps.device_name},
             {"platform", "linux"}, {"port", deps.server_port},    {"forwarded", true}};
  if (deps.public_endpoint) offer["endpoint"] = *deps.public_endpoint;
  if (!deps.node_id.empty()) offer["node_id"] = deps.node_id;
  for (const Candidate& c : candidates) {
    std::string url = c.url;
    while (!url.empty() && url.back() == '/') url.pop_back();
    // A holder that names its node id gets the code, and gives its token, only over its HTTPS port
    // showing that key; the token this device hands it afterwards is pinned to the same key.
    const std::string holder_node = sivo::mesh::announced_node_id(
        *deps.http_client, url, std::chrono::duration_cast<std::chrono::milliseconds>(kForwardLimit));
    if (names_key && !sivo::mesh::pairing_code_names_key(*typed, holder_node)) {
      log::out("[Mesh] " + url +
               (holder_node.empty() ? " names no node key" : " answers with a key the code does not name") +
               "; the code is not sent there");
      refused_key = true;
      continue;
    }
    const std::string holder_pin = holder_node.empty() ? "" : *http::node_id_key_pin(holder_node);
    auto answer = call_peer_json(*deps.http_client, url, "/api/mesh/pair/connect", "", offer, holder_pin);
    if (!answer || answer->value("ok", json()) != true) continue;
    const std::string peer_id = text_member_or(*answer, "device_id");
    const std::string peer_token = text_member_or(*answer, "token");
    if (peer_id.empty() || peer_token.empty()) continue;
    if (!holder_node.empty() && text_member_or(*answer, "node_id") != holder_node) {
      log::out("[Mesh] " + url + " accepted the code under another node id than it showed; not paired");
      continue;
    }
    const std::string peer_name = text_member_or(*answer, "device_name").empty()
                                      ? "Unknown Device"
                                      : text_member_or(*answer, "device_name");
    (void)db::store_peer_link(db, &request.context, peer_id, url, peer_token);
    (void)db::store_peer_node_id(db, &request.context, peer_id, holder_node);
    if (!holder_node.empty()) sivo::mesh::pin_peer_token(*deps.http_client, peer_token, holder_node);
    deps.mesh_sync->forget_pairings();
    sivo::mesh::PeerInfo peer;
    peer.device_id = peer_id;
    peer.name = peer_name;
    peer.platform = "unknown";
    peer.online = true;
    peer.last_seen = url;
    deps.mesh_peers->upsert_mesh_peer(peer);
    (void)db::insert_device_row(db, &request.context, kOwnerAccountId, peer_id, peer_name);
    const std::string ours = auth::issue_sole_peer_token(db, &request.context, deps.jwt_secret, subject,
                                                         peer_id, peer_name, deps.auth.now_seconds());
    const auto handed = call_peer_json(*deps.http_client, url, "/api/mesh/pair/token", peer_token,
                                       json{{"device_id", deps.device_id}, {"peer_token", ours}});
    if (!handed || handed->value("ok", json()) != true)
      log::out("[Mesh] " + peer_id + " at " + url +
               " took the code but not our token; it cannot call us yet");
    log::out("[Mesh] Paired with " + peer_name + " (" + peer_id + ") at " + url + ": by code" +
             (holder_node.empty() ? ", unpinned (it names no node id)"
              : names_key         ? ", pinned to the node key its code names"
                                  : ", pinned to its node id (its code names no key)"));
    // The answer goes back without the token it carried, which stays in this device's settings.
    json shown = *answer;
    shown.erase("token");
    shown.erase("_status");
    shown["key_confirmed"] = names_key;
    return shown;
  }
  if (refused_key)
    return json{{"ok", false},
                {"error", "The device that answered is not the one showing this code (its key differs)"}};
  return json{{"ok", false}, {"error", "Invalid or expired pairing code"}};
}

// The answer to a code typed here without the four digits that name the other device's key.
constexpr std::string_view kWholeCodeNeeded =
    "Type the whole pairing code the other device shows, all ten digits (such as 123456-7890): the last "
    "four name that device's key, so the code goes to no other machine.";

// What a connect answers, and how long the answer waits first: a wrong code is answered slowly.
struct ConnectOutcome {
  http::Response response;
  std::chrono::milliseconds answer_after{0};
};

// The pace of wrong codes per client (SIVO_PAIR_FAIL_DELAY_MS, the wait after the first; it
// doubles with each further one, to at most 32 times the first and never past 30 s).
sivo::mesh::PairingTries::Pace pairing_pace(const MeshDeps& deps) {
  const std::chrono::milliseconds first(env::integer(*deps.auth.env, "SIVO_PAIR_FAIL_DELAY_MS"));
  return {.first_delay = first, .longest_delay = std::min(first * 32, std::chrono::milliseconds(30'000))};
}

// Counts a wrong code of the connecting client and logs it; the wait its answer owes.
std::chrono::milliseconds note_wrong_code(const MeshDeps& deps, const std::string& client) {
  const auto pace = pairing_pace(deps);
  const auto now = sivo::mesh::PairingTries::Clock::now();
  const auto wait = deps.pairing_tries->note_wrong(client, now, pace);
  log::out(fmt::format("[Mesh] Wrong pairing code from {} ({} from there lately); answered after {} ms",
                       client, deps.pairing_tries->wrong_count(client, now, pace), wait.count()));
  return wait;
}

// POST /api/mesh/pair/connect. Every wrong code counts against the live codes of this device and
// against the client that sent it, a client on this machine too: a code is six digits, and
// anything that reaches the port (another program, another user of the machine) could otherwise
// try them all within the code's life. This device's user may still have a code that another
// device shows sent on to the peers: from this machine after it was counted here, from elsewhere
// (with a token) while no code of this device is live.
ConnectOutcome pair_connect(http::Request& request, const MeshDeps& deps) {
  auto parsed = common::required_json_body(request);
  if (auto* refusal = std::get_if<http::Response>(&parsed)) return {std::move(*refusal)};
  const json body = std::move(std::get<json>(parsed));
  const std::string code(text::trim(text_member_or(body, "code")));
  if (code.empty()) return {json_answer(200, json{{"error", "Pairing code required"}})};
  const bool forwarded =
      body.is_object() && body.value("forwarded", json()).is_boolean() && body["forwarded"].get<bool>();
  const std::string& client = request.peer.address;
  const bool own_user = !forwarded && auth::require_device_user(deps.keys(), request);
  // Typed here, a code must carry the four digits that name the other device's key: six alone
  // would go to whichever machine answers first, which could pass them on as its own.
  if (own_user) {
    const auto typed = sivo::mesh::read_pairing_code(code);
    if (!typed || typed->check.empty()) return {json_answer(200, json{{"ok", false}, {"error", kWholeCodeNeeded}})};
  }
  {
    std::lock_guard lock(*deps.pairing_lock);
    std::vector<LiveCode> codes = live_codes(*deps.database, deps.auth.now_seconds());
    for (const LiveCode& live : codes)
      if (sivo::mesh::pairing_code_matches(text_member_or(live.record, "code"), code) &&
          !closed_to(live, client)) {
        deps.pairing_tries->forget(client);
        return {json_answer(200, complete_pairing(request, deps, live, body))};
      }
    if (!codes.empty()) {
      const json counted = count_wrong_try(deps, codes, client);
      const auto wait = note_wrong_code(deps, client);
      if (!own_user || !server::is_local_unforwarded_request(request.peer, request.headers))
        return {json_answer(200, counted), wait};
    }
  }
  if (own_user) return {json_answer(200, forward_pairing(request, deps, code, body))};
  // A code that matched nothing here and goes nowhere else is a wrong code of its client, whether a
  // code of this device is live or not.
  const auto wait = note_wrong_code(deps, client);
  if (forwarded)
    return {json_answer(200, json{{"ok", false}, {"error", "Invalid or expired pairing code"}}), wait};
  return {auth::auth_required_response(), wait};
}

asio::awaitable<void> pause_for(std::chrono::milliseconds wait) {
  if (wait.count() <= 0) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  boost::system::error_code ignored;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

// The connect route with its pace: a client that sent wrong codes waits before its request is
// looked at (requests sent side by side one wait apart) and a wrong code's answer waits too; on a
// timer, so no thread is held. A client with more queued than the longest wait is refused unseen.
asio::awaitable<http::Response> paced_pair_connect(http::Request& request, const MeshDeps& deps) {
  const auto wait = deps.pairing_tries->admit(request.peer.address, sivo::mesh::PairingTries::Clock::now(),
                                              pairing_pace(deps));
  if (!wait)
    co_return json_answer(
        200,
        json{{"ok", false}, {"error", "Too many wrong pairing codes from this address; try again later"}});
  co_await pause_for(*wait);
  auto work = [&] { return pair_connect(request, deps); };
  ConnectOutcome outcome = co_await server::run_blocking_work(deps.blocking_pool, std::move(work));
  co_await pause_for(outcome.answer_after);
  co_return std::move(outcome.response);
}

// POST /api/mesh/pair/token: the device we paired with hands over its token, on a call made with
// the token we gave it. The device is the one our grant names; an address must have been recorded
// at the pairing.
http::Response pair_token(http::Request& request, const MeshDeps& deps) {
  auto parsed = common::required_json_body(request);
  if (auto* refusal = std::get_if<http::Response>(&parsed)) return std::move(*refusal);
  const json body = std::move(std::get<json>(parsed));
  const auto token = auth::bearer_token_text(request.headers);
  if (!token) return auth::auth_required_response();
  auto claims = auth::verify_token_claims(*deps.database, deps.jwt_secret, *token, deps.auth.now_seconds(),
                                          auth::TokenAudience::app_or_peer);
  if (!claims || auth::token_audience(*claims) != "peer" || !(*claims)["gid"].is_string())
    return json_answer(403, json{{"ok", false}, {"error", "Only a paired device hands over its token"}});
  auto grant = db::find_device_grant(*deps.database, (*claims)["gid"].get<std::string>());
  if (!grant || !*grant)
    return json_answer(403, json{{"ok", false}, {"error", "Only a paired device hands over its token"}});
  const std::string device = (*grant)->device_id;
  const std::string offered(text::trim(text_member_or(body, "peer_token")));
  const auto endpoint =
      db::get_setting(*deps.database, &request.context, kOwnerAccountId, "peer_endpoint_" + device);
  if (offered.empty() || !endpoint || text::trim(*endpoint).empty())
    return json_answer(
        200, json{{"ok", false}, {"error", "No pairing with that device is waiting for its token"}});
  (void)db::store_peer_link(*deps.database, &request.context, device, *endpoint, offered);
  if (const std::string node = db::peer_node_id(*deps.database, &request.context, device); !node.empty())
    sivo::mesh::pin_peer_token(*deps.http_client, offered, node);
  deps.mesh_sync->forget_pairings();
  deps.mesh_sync->clear_token_refused(device);
  deps.mesh_sync->mark_sync_failed(device, false);
  return json_answer(200, json{{"ok", true}});
}

// DELETE /api/mesh/peers/{device_id} with {"password"}: takes a pairing back (our token for the
// peer and the grants we gave it). The account's password is asked again, so a stolen session
// alone cannot cut the user's devices apart.
http::Response unpair_peer(http::Request& request, const MeshDeps& deps) {
  const auto keys = deps.keys();
  if (!auth::require_device_user(keys, request)) return auth::auth_required_response();
  auto parsed = common::required_json_body(request);
  if (auto* refusal = std::get_if<http::Response>(&parsed)) return std::move(*refusal);
  const json body = std::move(std::get<json>(parsed));
  const std::string device(text::trim(request.param("device_id").value_or("")));
  const std::string name =
      auth::request_user_name(keys, request).value_or(auth::device_account_name(*deps.database));
  const auto stored = accounts::stored_password(*deps.database, name);
  if (!stored || !auth::verify_password(*stored, text_member_or(body, "password")))
    return json_answer(403, json{{"ok", false}, {"error", "The password is not right"}});
  (void)db::forget_peer_link(*deps.database, &request.context, device);
  deps.mesh_sync->forget_pairings();
  const int64_t revoked = db::revoke_device_grants_of(*deps.database, current_account_id(&request.context),
                                                      device, deps.auth.now_seconds())
                              .value_or(0);
  return json_answer(200, json{{"ok", true}, {"device_id", device}, {"revoked", revoked}});
}

uint64_t unsigned_member(const json& body, const char* key) {
  if (!body.is_object() || !body.contains(key) || !body[key].is_number_integer()) return 0;
  const int64_t value = body[key].get<int64_t>();
  return value > 0 ? static_cast<uint64_t>(value) : 0;
}

// A peer's base URL as typed: http(s), a host and a port, nothing after them but trailing "/"
// (cut); nothing for anything else (a path, a query, a fragment, user information).
std::optional<std::string> typed_base_url(std::string_view endpoint) {
  std::string url(text::trim(endpoint));
  while (!url.empty() && url.back() == '/') url.pop_back();
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos || url.find_first_of("/?#@\\", scheme + 3) != std::string::npos)
    return std::nullopt;
  return url;
}

// POST /api/mesh/connect {"endpoint"}: adds a device by its address (no token changes hands): its
// open ping names it, and this machine's Tailscale client may confirm who is there. The
// owner's route (the router keeps it so). The address goes through the outbound screen with the
// peer rule, so it names another machine of the LAN, the tailnet or beyond, never a port of this
// one, and only its ping path is asked. What the address answers is never shown: a refusal
// says only that no peer answered there, and the stored peer's name is read in the device list.
http::Response direct_connect(http::Request& request, const MeshDeps& deps) {
  auto parsed = common::required_json_body(request);
  if (auto* refusal = std::get_if<http::Response>(&parsed)) return std::move(*refusal);
  const json body = std::move(std::get<json>(parsed));
  const std::string endpoint = text_member_or(body, "endpoint");
  if (endpoint.empty())
    return json_answer(200, json{{"error", "endpoint required (e.g. http://1.2.3.4:18000)"}});
  const auto url = typed_base_url(endpoint);
  if (!url)
    return json_answer(200,
                       json{{"error", "A peer's address is its base URL, such as http://1.2.3.4:18000"}});
  PublicFetchRequest ping;
  ping.url = *url + "/api/ping";
  ping.max_bytes = kPingAnswerLimit;
  ping.total_timeout = kForwardLimit;
  ping.connect_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kForwardLimit);
  ping.max_redirects = 0;
  auto reply = fetch_public_url(*deps.http_client, std::move(ping), sivo::mesh::peer_address_policy());
  if (!reply && (reply.error().kind == HttpErrorKind::blocked || reply.error().kind == HttpErrorKind::dns))
    return json_answer(200, json{{"error", "Not a peer's address: " + reply.error().message}});
  const int status = reply ? reply->response.head.status : 0;
  if (!reply || status < 200 || status > 299) {
    log::out(fmt::format("[Mesh] No peer answered at {}: {}", endpoint,
                         reply ? fmt::format("HTTP {}", status) : reply.error().message));
    return json_answer(200, json{{"error", "No peer answered at " + endpoint}});
  }
  auto answer = parse_json(reply->response.body);
  const json record = answer && answer->is_object() ? std::move(*answer) : json::object();

  std::optional<sivo::mesh::TailscaleIdentity> identity;
  if (auto host = sivo::mesh::whois_host(endpoint)) {
    identity = sivo::mesh::tailscale_whois(*host);
    if (identity)
      log::out("[Mesh] Tailscale peer verified: " + identity->node_name + " (" + identity->login_name + ")");
  }
  sivo::mesh::PeerInfo peer;
  peer.device_id = has_text(record, "device_id") ? text_member_or(record, "device_id") : "unknown";
  peer.name = has_text(record, "device_name") ? text_member_or(record, "device_name") : "Unknown Device";
  if (has_text(record, "gpu_name")) peer.gpu_name = text_member_or(record, "gpu_name");
  peer.gpu_vram_mb = unsigned_member(record, "gpu_vram_mb");
  peer.ram_mb = unsigned_member(record, "ram_mb");
  peer.cpu_cores =
      static_cast<uint32_t>(std::min<uint64_t>(unsigned_member(record, "cpu_cores"), UINT32_MAX));
  if (has_text(record, "model")) peer.model = text_member_or(record, "model");
  peer.online = true;
  peer.last_seen = sivo::mesh::normalize_server_base_url(endpoint);
  deps.mesh_peers->upsert_mesh_peer(peer);
  return json_answer(200, json{{"ok", true},
                               {"endpoint", endpoint},
                               {"tailscale_verified", identity.has_value()},
                               {"tailscale_identity", identity ? json(identity->text()) : json()}});
}

// GET /api/mesh/p2p: the peer-to-peer transport ({"enabled": false} unless SIVO_P2P is "1"); it
// starts on the first call. `ping=self` pings this node through a second endpoint; `ping=<node
// id>@<address:port>` pings another node, which must show that node id's key.
http::Response p2p_status(http::Request& request, const MeshDeps& deps) {
  const auto env = deps.effective_env();
  if (!sivo::mesh::p2p::p2p_enabled(env)) return json_answer(200, json{{"enabled", false}});
  const std::filesystem::path data_dir = std::filesystem::path(deps.database->path()).parent_path();
  auto endpoint =
      deps.mesh_sync->p2p_endpoint([&]() -> Result<std::unique_ptr<sivo::mesh::p2p::P2pEndpoint>> {
        auto key = sivo::mesh::p2p::load_or_create_node_key(data_dir);
        if (!key) return std::unexpected(key.error());
        return sivo::mesh::p2p::start_p2p_endpoint(*key);
      });
  if (!endpoint) return json_answer(200, json{{"enabled", true}, {"error", endpoint.error().message}});
  json body{{"enabled", true},
            {"node_id", (*endpoint)->node_id()},
            {"relay_url", json()},
            {"direct_addrs", (*endpoint)->direct_addrs()}};
  const http::QueryParams query(request.query);
  if (const auto ping = query.get("ping")) {
    Result<double> rtt = std::unexpected(Error{"name a node as <node id>@<address:port>"});
    if (*ping == "self") {
      rtt = sivo::mesh::p2p::ping_node((*endpoint)->node_id(),
                                       "127.0.0.1:" + std::to_string((*endpoint)->port()));
    } else if (const size_t at = ping->find('@'); at != std::string::npos) {
      rtt = sivo::mesh::p2p::ping_node(ping->substr(0, at), ping->substr(at + 1));
    }
    if (rtt)
      body["rtt_ms"] = *rtt;
    else
      body["ping_error"] = rtt.error().message;
  }
  return json_answer(200, body);
}

// GET /api/mesh/power: how this device is powered, whether it is busy and how it is woken. A
// bearer token is needed even on this machine: the answer is for the account's devices.
http::Response mesh_power(http::Request& request, const MeshDeps& deps) {
  if (!auth::bearer_token_user(deps.keys(), request.headers, auth::TokenAudience::app_or_peer))
    return auth::auth_required_response();
  return json_answer(200, json{{"device_id", deps.device_id},
                               {"device_name", deps.device_name},
                               {"awake", true},
                               {"power", sivo::mesh::power_report_to_json(own_power(deps))}});
}

// The admitted answer of a hand-off: its job and where that job's events are read.
json admitted_answer(const MeshDeps& deps, int64_t job, const std::string& key, bool already) {
  return json{{"ok", true},
              {"job_id", job},
              {"request_id", key},
              {"already_admitted", already},
              {"device_id", deps.device_id},
              {"device_name", deps.device_name},
              {"events_url", "/api/swarm/jobs/" + std::to_string(job) + "/events"}};
}

http::Response conflict_answer(const MeshDeps& deps, int64_t job, const std::string& key) {
  log::out(fmt::format("[Handoff] request {} already names different work here (job {})", key, job));
  return json_answer(409, json{{"ok", false},
                               {"conflict", true},
                               {"request_id", key},
                               {"job_id", job},
                               {"error", "that request already names different work on this device"},
                               {"device_id", deps.device_id},
                               {"device_name", deps.device_name}});
}

std::string body_text(const json& body, const char* key) {
  const auto it = body.find(key);
  return it != body.end() && it->is_string() ? std::string(text::trim(it->get_ref<const std::string&>()))
                                             : "";
}

// POST /api/mesh/handoff/run: another device (or this account's app) hands this device operator
// work. Admitted once per account, asking device and request id; refused when this device's power
// cannot carry it; queued as an operator job of the caller's account.
http::Response handoff_run(http::Request& request, const MeshDeps& deps) {
  auto parsed = common::required_json_body(request);
  if (auto* refusal = std::get_if<http::Response>(&parsed)) return std::move(*refusal);
  const json body = std::move(std::get<json>(parsed));
  if (!body.is_object()) return json_answer(400, json{{"ok", false}, {"error", "task is required"}});
  const std::string task = body_text(body, "task");
  if (task.empty()) return json_answer(400, json{{"ok", false}, {"error", "task is required"}});
  if (!deps.take_job_number || !deps.queue_handed_job)
    return json_answer(409, json{{"ok", false},
                                 {"refused", true},
                                 {"reason", "this device takes no work from other devices"},
                                 {"device_id", deps.device_id},
                                 {"device_name", deps.device_name}});
  const std::string weight_class =
      sivo::mesh::handoff_weight_class(body.contains("weight") ? body_text(body, "weight") : "");
  std::string origin_name = body_text(body, "origin_device_name");
  if (origin_name.empty()) origin_name = "Another device";
  // A paired device is the device its credential was handed to, whatever its body names: its
  // requests can never be filed, or read back, under another device's id.
  const std::string origin_id =
      auth::peer_token_device(deps.keys(), request.headers).value_or(body_text(body, "origin_device_id"));
  const auto job_member = body.find("origin_job_id");
  const int64_t origin_job =
      job_member != body.end() && job_member->is_number_integer() ? job_member->get<int64_t>() : 0;
  const std::string hash = sivo::mesh::handoff_payload_hash(task, weight_class);
  const std::string request_id = body_text(body, "request_id");
  const std::string account = std::to_string(request.context.account_id);

  const auto asked_again = [&](int64_t job, const std::string& key) {
    log::out(fmt::format("[Handoff] {} asked again about request {}; it is already job {} here", origin_name,
                         key, job));
    return json_answer(200, admitted_answer(deps, job, key, true));
  };
  if (!request_id.empty())
    if (auto seen = sivo::mesh::lookup_delegated_admission(*deps.database, account, origin_id, request_id)) {
      if (seen->payload_hash == hash) return asked_again(seen->job_id, request_id);
      return conflict_answer(deps, seen->job_id, request_id);
    }

  const sivo::mesh::PowerSummary power = sivo::mesh::summarize_peer_power(own_power(deps), true);
  const auto verdict = sivo::mesh::describe_peer_power_refusal(power, weight_class == "agentic", false);
  if (const auto* refused = std::get_if<sivo::mesh::PlacementRefused>(&verdict)) {
    log::out(fmt::format("[Handoff] {} asked this device to run a job; not taking it: {}", origin_name,
                         refused->reason));
    return json_answer(409, json{{"ok", false},
                                 {"refused", true},
                                 {"reason", refused->reason},
                                 {"device_id", deps.device_id},
                                 {"device_name", deps.device_name}});
  }

  const uint64_t job = deps.take_job_number();
  std::string key = request_id;
  if (key.empty())
    key = origin_job >= 1 ? "origin-job-" + std::to_string(origin_job) : "local-job-" + std::to_string(job);
  auto admitted = sivo::mesh::admit_delegated_request(*deps.database, account, origin_id, key, hash,
                                                      static_cast<int64_t>(job), origin_job);
  if (!admitted) {
    log::err(
        fmt::format("[Handoff] {} asked this device to run a job; could not write the admission down ({}); "
                    "not taking it",
                    origin_name, admitted.error().message));
    return json_answer(503, json{{"ok", false},
                                 {"error", "this device could not record the request"},
                                 {"detail", admitted.error().message},
                                 {"device_id", deps.device_id},
                                 {"device_name", deps.device_name}});
  }
  if (admitted->kind == sivo::mesh::AdmissionKind::conflict)
    return conflict_answer(deps, admitted->job_id, key);
  if (admitted->kind == sivo::mesh::AdmissionKind::already_admitted)
    return asked_again(admitted->job_id, key);
  deps.queue_handed_job(job, task, request.context.account_id,
                        json{{"origin_device_id", origin_id},
                             {"origin_device_name", origin_name},
                             {"origin_job_id", origin_job},
                             {"request_id", key}});
  log::out(fmt::format("[Handoff] {} asked this device to run a job; queued as job {} for request {}",
                       origin_name, job, key));
  return json_answer(200, admitted_answer(deps, static_cast<int64_t>(job), key, false));
}

// GET /api/mesh/handoff/admission: whether a request of the caller's account reached this device,
// and which job it became.
http::Response handoff_admission(http::Request& request, const MeshDeps& deps) {
  const http::QueryParams query(request.query);
  const auto value = [&](const char* key) { return std::string(text::trim(query.get(key).value_or(""))); };
  const std::string request_id = value("request_id");
  if (request_id.empty()) return json_answer(400, json{{"ok", false}, {"error", "request_id is required"}});
  const std::string origin_id =
      auth::peer_token_device(deps.keys(), request.headers).value_or(value("origin_device_id"));
  const auto seen = sivo::mesh::lookup_delegated_admission(
      *deps.database, std::to_string(request.context.account_id), origin_id, request_id);
  json answer{{"ok", true},
              {"admitted", seen.has_value()},
              {"request_id", request_id},
              {"device_id", deps.device_id},
              {"device_name", deps.device_name}};
  if (seen) {
    answer["job_id"] = seen->job_id;
    answer["payload_hash"] = seen->payload_hash;
    answer["events_url"] = "/api/swarm/jobs/" + std::to_string(seen->job_id) + "/events";
  }
  return json_answer(200, answer);
}

// Builds the document and keeps it; a build that ends past its limit (SIVO_MESH_STATUS_LIMIT_SECS,
// 18) leaves the kept one as it was. The account's devices at the discovery service join it when
// the owner holds a discovery token and a name there. Blocking.
json refresh_mesh_status(const MeshDeps& deps) {
  sivo::mesh::MeshStatusInputs in{*deps.database, *deps.mesh_peers, deps.device_id, deps.device_name,
                                  own_power(deps)};
  in.discovery_devices = [&deps]() -> std::optional<json> {
    const auto token = db::get_setting(*deps.database, nullptr, kOwnerAccountId, "discovery_token");
    const auto username = db::get_setting(*deps.database, nullptr, kOwnerAccountId, "username");
    if (!token || !username || text::trim(*username).empty()) return std::nullopt;
    auto devices = accounts::lookup_discovery_devices(
        *deps.http_client, accounts::discovery_env_urls(deps.effective_env()),
        std::string(text::trim(*username)), *token, deps.mesh_peers.get());
    if (!devices) return std::nullopt;
    return *devices;
  };
  in.now_unix = [&deps] { return deps.auth.now_seconds(); };
  in.device_work = deps.device_work;
  const int64_t limit = env::integer(*deps.auth.env, "SIVO_MESH_STATUS_LIMIT_SECS");
  sivo::mesh::BoundedStatus built = sivo::mesh::build_mesh_status_within(in, std::chrono::seconds(limit));
  if (built.late) {
    log::out(fmt::format("[Mesh] status refresh gave up after {}s; keeping the previous snapshot", limit));
    if (auto kept = deps.mesh_sync->status.read()) return kept->document;
  }
  deps.mesh_sync->status.store(built.document);
  return built.document;
}

constexpr auto kStatusFreshness = std::chrono::seconds(20);

asio::awaitable<void> refresh_in_background(std::shared_ptr<const MeshDeps> deps) {
  auto build = [deps] { return refresh_mesh_status(*deps); };
  (void)co_await server::run_blocking_work(deps->blocking_pool, std::move(build));
}

// What is shown before the first document is built: the saved peers, not asked yet. Blocking.
json quick_status(const MeshDeps& deps) {
  sivo::mesh::MeshStatusInputs in{*deps.database, *deps.mesh_peers, deps.device_id, deps.device_name, {}};
  in.device_work = deps.device_work;
  return sivo::mesh::quick_mesh_status(in);
}

// Marks each peer the owner paired with whether its calls are pinned to its key: a pairing made
// before nodes swapped ids is not, until it is made again. Blocking.
json with_pinned_marks(db::Database& db, json document) {
  auto peers = document.find("peers");
  if (peers == document.end() || !peers->is_array()) return document;
  for (json& peer : *peers) {
    if (!peer.is_object()) continue;
    const std::string id = text_member_or(peer, "device_id");
    if (id.empty()) continue;
    const auto token = db::get_setting(db, nullptr, kOwnerAccountId, "peer_token_" + id);
    if (!token || text::trim(*token).empty()) continue;
    peer["pinned"] = !db::peer_node_id(db, nullptr, id).empty();
  }
  return document;
}

}  // namespace

asio::awaitable<json> mesh_device_list(std::shared_ptr<const MeshDeps> deps) {
  auto cached = deps->mesh_sync->status.read();
  if (!cached) {
    auto quick = [deps] { return quick_status(*deps); };
    json document = co_await server::run_blocking_work(deps->blocking_pool, std::move(quick));
    cached = sivo::mesh::MeshStatusCache::Read{std::move(document), std::chrono::milliseconds(0)};
  }
  const bool stale = !cached->document.value("probed", false) || cached->age > kStatusFreshness;
  // A stale answer says a refresh runs: this call starts one, or one already runs. A fresh one says
  // what the flag says now, before the refresh this call did not start can end.
  const bool refreshing = stale || deps->mesh_sync->status.refreshing();
  if (stale && deps->mesh_sync->status.begin_refresh()) {
    const auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, refresh_in_background(deps),
                   [deps](std::exception_ptr) { deps->mesh_sync->status.end_refresh(); });
  }
  auto mark = [deps, document = std::move(cached->document)]() mutable {
    return with_pinned_marks(*deps->database, std::move(document));
  };
  json body = co_await server::run_blocking_work(deps->blocking_pool, std::move(mark));
  body["snapshot_age_ms"] = cached->age.count();
  body["refreshing"] = refreshing;
  co_return body;
}

namespace {

// GET /api/mesh/status and /api/mesh/devices.
asio::awaitable<http::Response> mesh_status(http::Request&, std::shared_ptr<const MeshDeps> deps) {
  auto listing = mesh_device_list(std::move(deps));
  const json body = co_await std::move(listing);
  co_return json_answer(200, body);
}

template <http::Response (*Answer)(http::Request&, const MeshDeps&)>
asio::awaitable<http::Response> off_io(http::Request& request, const MeshDeps& deps) {
  auto work = [&] { return Answer(request, deps); };
  co_return co_await server::run_blocking_work(deps.blocking_pool, std::move(work));
}

}  // namespace

server::RouteTable routes(MeshDeps deps) {
  auto shared = std::make_shared<const MeshDeps>(std::move(deps));
  const auto peer = server::RouteAccess::peer;
  server::RouteTable table = {
      {.method = "POST",
       .path = "/api/mesh/pair/generate",
       .handler = with_deps(shared, off_io<pair_generate>)},
      // The code holder answers any device that sends a code; sending one on needs this device's user.
      {.method = "POST",
       .path = "/api/mesh/pair/connect",
       .handler = with_deps(shared, paced_pair_connect),
       .access = server::RouteAccess::public_},
      {.method = "POST",
       .path = "/api/mesh/pair/token",
       .handler = with_deps(shared, off_io<pair_token>),
       .access = peer},
      // A same-account offer proves itself through the discovery service and a call back.
      {.method = "POST",
       .path = "/api/mesh/pair/account",
       .handler = with_deps(shared, off_io<receive_account_pairing>),
       .access = server::RouteAccess::public_},
      {.method = "DELETE",
       .path = "/api/mesh/peers/{device_id}",
       .handler = with_deps(shared, off_io<unpair_peer>)},
      {.method = "POST",
       .path = "/api/mesh/connect",
       .handler = with_deps(shared, off_io<direct_connect>),
       .access = server::RouteAccess::owner},
      {.method = "GET",
       .path = "/api/mesh/power",
       .handler = with_deps(shared, off_io<mesh_power>),
       .access = peer},
      {.method = "GET",
       .path = "/api/mesh/status",
       .aliases = {"/api/mesh/devices"},
       .handler = [shared](http::Request& r, server::AppState&) { return mesh_status(r, shared); },
       .access = peer},
      // A paired device reads the account's recent chats here; the UI merges every device's.
      {.method = "GET",
       .path = "/api/mesh/conversations",
       .handler = with_deps(shared, off_io<peer_conversations>),
       .access = peer},
      {.method = "GET",
       .path = "/api/mesh/shared-conversations",
       .handler = with_deps(shared, off_io<shared_conversations>)},
      {.method = "GET",
       .path = "/api/mesh/p2p",
       .handler = with_deps(shared, off_io<p2p_status>),
       .access = peer},
      // The UI's picture of the user's machines; a credential is needed to see it.
      {.method = "GET",
       .path = "/api/fleet/nodes",
       .handler = with_deps(shared, off_io<fleet_nodes>),
       .access = peer},
      // Work handed here by another device of the account (or by the account's own app).
      {.method = "POST",
       .path = "/api/mesh/handoff/run",
       .handler = with_deps(shared, off_io<handoff_run>),
       .access = peer},
      {.method = "GET",
       .path = "/api/mesh/handoff/admission",
       .handler = with_deps(shared, off_io<handoff_admission>),
       .access = peer},
      {.method = "GET",
       .path = "/api/mesh/tailscale",
       .handler = with_deps(shared, off_io<tailscale_peers>),
       .access = peer},
  };
  for (auto& row : handoff_dispatch_routes(shared)) table.push_back(std::move(row));
  return table;
}

}  // namespace sivo::api::mesh_routes
