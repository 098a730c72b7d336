#include "api/mesh/fleet.h"

#include <unistd.h>

#include <algorithm>
#include <future>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "api/accounts/discovery_client.h"
#include "core/json.h"
#include "core/json_member.h"
#include "core/process.h"
#include "core/text.h"
#include "db/settings_store.h"
#include "db/stores/devices.h"
#include "mesh/endpoints.h"

namespace sivo::api::mesh_routes {
namespace {

using nlohmann::json;

constexpr auto kProbeLimit = std::chrono::milliseconds(1500);

json node(std::string id, std::string name, std::string host, bool online, std::string source,
          std::string kind, std::string label) {
  return json{{"id", std::move(id)},         {"name", std::move(name)},
              {"host", std::move(host)},     {"status", online ? "online" : "offline"},
              {"source", std::move(source)}, {"route_source", kind},
              {"preferred_source", kind},    {"route_label", std::move(label)}};
}

std::string saved_peer_label(std::string_view kind) {
  if (kind == "tailscale") return "Tailscale";
  if (kind == "tunnel") return "Tunnel";
  if (kind == "direct") return "Direct";
  return "LAN";
}

// Names this machine goes by: the device's name and the computer's, lower-cased, placeholders
// left out.
std::vector<std::string> own_names(const MeshDeps& deps) {
  std::vector<std::string> names;
  char host[256] = {};
  for (std::string name :
       {deps.device_name, std::string(::gethostname(host, sizeof host - 1) == 0 ? host : "")}) {
    name = text::ascii_lower(text::trim(name));
    if (!name.empty() && !db::is_placeholder_device_name(name)) names.push_back(name);
  }
  return names;
}

bool names_this_machine(const std::vector<std::string>& names, const std::string& endpoint) {
  const std::string host = text::ascii_lower(sivo::mesh::host_of_url(endpoint).value_or(""));
  if (host.empty()) return false;
  const std::string stem = host.substr(0, host.find('.'));
  return std::ranges::any_of(
      names, [&](const std::string& k) { return k == host || k == stem || stem.starts_with(k); });
}

bool health_answers(HttpClient& client, const std::string& endpoint) {
  HttpRequest request;
  request.url = (endpoint.starts_with("http") ? endpoint : "http://" + endpoint) + "/health";
  request.total_timeout = kProbeLimit;
  request.connect_timeout = kProbeLimit;
  request.no_proxy = true;
  auto reply = client.fetch(std::move(request));
  return reply && reply->head.status >= 200 && reply->head.status <= 299;
}

std::optional<json> tailscale_status() {
  ProcessSpec spec;
  spec.program = "tailscale";
  spec.args = {"status", "--json"};
  spec.time_limit = std::chrono::seconds(5);
  spec.allow_listed_env = true;
  auto ran = run_process(spec);
  if (!ran || ran->exit_code != 0) return std::nullopt;
  auto parsed = parse_json(ran->out);
  if (!parsed) return json();  // it ran: available, but says nothing readable
  return std::move(*parsed);
}

// The account's devices the discovery service knows, or none when the lookup fails or has not
// finished within `wait`: the fleet is answered without them rather than held by a slow service.
// The lookup runs on a thread of its own holding what it uses (the node's client and peer list,
// into which it merges the routes it learns), so one given up on reaches nothing that has gone.
std::optional<json> discovered_devices(std::shared_ptr<HttpClient> client,
                                       std::shared_ptr<sivo::mesh::MeshPeerList> peers,
                                       std::vector<std::string> urls, std::string username, std::string token,
                                       std::chrono::milliseconds wait) {
  auto promise = std::make_shared<std::promise<std::optional<json>>>();
  std::future<std::optional<json>> answer = promise->get_future();
  std::thread([promise, client = std::move(client), peers = std::move(peers), urls = std::move(urls),
               username = std::move(username), token = std::move(token)] {
    std::optional<json> found;
    try {
      if (auto devices = accounts::lookup_discovery_devices(*client, urls, username, token, peers.get()))
        found = std::move(*devices);
    } catch (const std::exception&) {
      // A lookup that throws adds nothing, as one that fails.
    }
    promise->set_value(std::move(found));
  }).detach();
  if (answer.wait_for(wait) != std::future_status::ready) return std::nullopt;
  return answer.get();
}

}  // namespace

int source_rank(std::string_view word) {
  static constexpr std::string_view kOrder[] = {"local", "tailscale", "tunnel", "direct", "lan", "discovery"};
  for (size_t i = 0; i < std::size(kOrder); ++i)
    if (kOrder[i] == word) return static_cast<int>(i);
  return 6;
}

bool fleet_node_before(const json& a, const json& b) {
  const bool a_on = text_member_or(a, "status") == "online";
  const bool b_on = text_member_or(b, "status") == "online";
  if (a_on != b_on) return a_on;
  auto kind = [](const json& n) {
    return n.contains("preferred_source") && n["preferred_source"].is_string()
               ? text_member_or(n, "preferred_source")
               : text_member_or(n, "source");
  };
  const int ra = source_rank(kind(a)), rb = source_rank(kind(b));
  if (ra != rb) return ra < rb;
  return text_member_or(a, "name") < text_member_or(b, "name");
}

std::optional<json> tailscale_peer_entry(const json& peer) {
  const std::string name = text_member_or(peer, "HostName");
  json ips = json::array();
  if (peer.is_object() && peer.contains("TailscaleIPs") && peer["TailscaleIPs"].is_array())
    for (const json& ip : peer["TailscaleIPs"])
      if (ip.is_string()) ips.push_back(ip);
  if (name.empty() || ips.empty()) return std::nullopt;
  const bool online = peer.value("Online", json()).is_boolean() && peer["Online"].get<bool>();
  return json{
      {"name", name}, {"online", online}, {"ips", ips}, {"dns_name", text_member_or(peer, "DNSName")}};
}

http::Response fleet_nodes(http::Request& request, const MeshDeps& deps) {
  std::vector<json> nodes;
  nodes.push_back(node(deps.device_id, deps.device_name, "127.0.0.1:" + std::to_string(deps.server_port),
                       true, "local", "local", "This device"));
  const std::vector<std::string> names = own_names(deps);
  std::vector<sivo::mesh::PeerInfo> taken;
  std::set<std::string> ids;
  for (const sivo::mesh::PeerInfo& peer : deps.mesh_peers->peers()) {
    const std::string endpoint = peer.last_seen.value_or("");
    const std::string low = text::ascii_lower(endpoint);
    if (low.find("127.0.0.1") != std::string::npos || low.find("localhost") != std::string::npos) continue;
    if (peer.device_id == deps.device_id || names_this_machine(names, endpoint)) continue;
    if (!peer.device_id.empty() && !ids.insert(peer.device_id).second) continue;
    taken.push_back(peer);
  }
  HttpClient client;
  std::vector<std::future<bool>> probes;
  for (const auto& peer : taken) {
    const std::string endpoint = peer.last_seen.value_or("");
    probes.push_back(endpoint.empty()
                         ? std::async(std::launch::deferred, [online = peer.online] { return online; })
                         : std::async(std::launch::async,
                                      [&client, endpoint] { return health_answers(client, endpoint); }));
  }
  for (size_t i = 0; i < taken.size(); ++i) {
    const std::string endpoint = taken[i].last_seen.value_or("");
    const std::string kind = endpoint.empty() ? "lan" : sivo::mesh::classify_endpoint_kind(endpoint);
    nodes.push_back(node(taken[i].device_id, taken[i].name, endpoint, probes[i].get(), "lan", kind,
                         saved_peer_label(kind)));
  }
  // The token is the asking account's (an imported account keeps its own); the name is the device's.
  const std::string token(text::trim(
      db::get_setting(*deps.database, nullptr, request.context.account_id, "discovery_token").value_or("")));
  const std::string username(
      text::trim(db::get_setting(*deps.database, nullptr, kOwnerAccountId, "username").value_or("")));
  if (!token.empty() && !username.empty() && deps.http_client) {
    const auto env = deps.effective_env();
    auto devices = discovered_devices(deps.http_client, deps.mesh_peers, accounts::discovery_env_urls(env),
                                      username, token, deps.fleet_discovery_wait);
    if (devices) {
      for (const json& record : *devices) {
        const std::string id = text_member_or(record, "device_id");
        if (id == deps.device_id ||
            std::ranges::any_of(nodes, [&](const json& n) { return text_member_or(n, "id") == id; }))
          continue;
        const std::string host =
            sivo::mesh::pick_peer_endpoint(record).value_or(text_member_or(record, "endpoint"));
        const std::string kind = sivo::mesh::classify_endpoint_kind(host);
        nodes.push_back(node(id, text_member_or(record, "device_name"), host, true, "discovery", kind,
                             kind == "lan" ? "LAN" : "Discovery"));
      }
    }
  }
  std::stable_sort(nodes.begin(), nodes.end(), fleet_node_before);
  return http::Response::json(200, dump_json(json{{"nodes", nodes}}));
}

http::Response tailscale_peers(http::Request&, const MeshDeps&) {
  const auto status = tailscale_status();
  json peers = json::array();
  if (status && status->is_object() && status->contains("Peer") && (*status)["Peer"].is_object())
    for (const auto& [key, peer] : (*status)["Peer"].items())  // members come in key order
      if (auto entry = tailscale_peer_entry(peer)) peers.push_back(std::move(*entry));
  const size_t count = peers.size();
  return http::Response::json(
      200, dump_json(json{{"available", status.has_value()}, {"peers", std::move(peers)}, {"count", count}}));
}

}  // namespace sivo::api::mesh_routes
