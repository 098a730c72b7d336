#include "mesh/peer_list.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "core/json.h"
#include "core/json_member.h"
#include "core/request_context.h"
#include "core/text.h"
#include "core/whole_file.h"
#include "db/database.h"
#include "db/settings_store.h"
#include "mesh/endpoints.h"

namespace sivo::mesh {
namespace {

constexpr const char* kPeersFile = "mesh_peers.json";
constexpr const char* kRoutesFile = "mesh_routes.json";

template <class T>
T number_or_zero(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_number_unsigned() ? it->get<T>() : T{0};
}

nlohmann::json optional_json(const std::optional<std::string>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

// Replaces the file by writing a private temporary file beside it and renaming it over.
void write_private_file(const std::filesystem::path& path, const std::string& bytes) {
  const std::filesystem::path temp = path.string() + ".tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  bool written = fd >= 0;
  for (size_t done = 0; written && done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0)
      written = false;
    else
      done += static_cast<size_t>(n);
  }
  if (fd >= 0 && ::close(fd) != 0) written = false;
  // A failed save leaves the file as it was; the caller goes on without it.
  if (!written || ::rename(temp.c_str(), path.c_str()) != 0) ::unlink(temp.c_str());
}

}  // namespace

nlohmann::json peer_info_to_json(const PeerInfo& peer) {
  nlohmann::ordered_json out = {{"device_id", peer.device_id},
                                {"name", peer.name},
                                {"platform", peer.platform},
                                {"gpu_name", optional_json(peer.gpu_name)},
                                {"gpu_vram_mb", peer.gpu_vram_mb},
                                {"ram_mb", peer.ram_mb},
                                {"cpu_cores", peer.cpu_cores},
                                {"model", optional_json(peer.model)},
                                {"online", peer.online},
                                {"last_seen", optional_json(peer.last_seen)},
                                {"current_task", optional_json(peer.current_task)}};
  return nlohmann::json(out);
}

std::optional<PeerInfo> peer_info_from_json(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  PeerInfo peer;
  peer.device_id = text_member(value, "device_id").value_or("");
  if (peer.device_id.empty()) return std::nullopt;
  peer.name = text_member(value, "name").value_or("");
  peer.platform = text_member(value, "platform").value_or("");
  peer.gpu_name = text_member(value, "gpu_name");
  peer.gpu_vram_mb = number_or_zero<uint64_t>(value, "gpu_vram_mb");
  peer.ram_mb = number_or_zero<uint64_t>(value, "ram_mb");
  peer.cpu_cores = number_or_zero<uint32_t>(value, "cpu_cores");
  peer.model = text_member(value, "model");
  const auto online = value.find("online");
  peer.online = online != value.end() && online->is_boolean() && online->get<bool>();
  peer.last_seen = text_member(value, "last_seen");
  peer.current_task = text_member(value, "current_task");
  return peer;
}

MeshPeerList::MeshPeerList(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}

std::vector<PeerInfo> MeshPeerList::load_peers(const std::lock_guard<std::mutex>&) const {
  if (data_dir_.empty()) return memory_peers_;
  std::vector<PeerInfo> peers;
  const auto text = read_whole_file(data_dir_ / kPeersFile);
  if (!text) return peers;
  auto parsed = parse_json(*text);
  if (!parsed || !parsed->is_array()) return peers;
  for (const auto& value : *parsed)
    if (auto peer = peer_info_from_json(value)) peers.push_back(std::move(*peer));
  return peers;
}

MeshRoutes MeshPeerList::load_routes(const std::lock_guard<std::mutex>&) const {
  if (data_dir_.empty()) return memory_routes_;
  MeshRoutes routes;
  const auto text = read_whole_file(data_dir_ / kRoutesFile);
  if (!text) return routes;
  auto parsed = parse_json(*text);
  if (!parsed || !parsed->is_object()) return routes;
  for (const auto& [device, endpoints] : parsed->items()) {
    if (!endpoints.is_array()) return {};
    std::vector<std::string>& list = routes[device];
    for (const auto& endpoint : endpoints) {
      if (!endpoint.is_string()) return {};
      list.push_back(endpoint.get<std::string>());
    }
  }
  return routes;
}

void MeshPeerList::save_peers(const std::lock_guard<std::mutex>&, const std::vector<PeerInfo>& peers) {
  if (data_dir_.empty()) {
    memory_peers_ = peers;
    return;
  }
  nlohmann::json list = nlohmann::json::array();
  for (const auto& peer : peers) list.push_back(peer_info_to_json(peer));
  write_private_file(data_dir_ / kPeersFile, list.dump(2));
}

void MeshPeerList::save_routes(const std::lock_guard<std::mutex>&, const MeshRoutes& routes) {
  if (data_dir_.empty()) {
    memory_routes_ = routes;
    return;
  }
  // A std::map gives the device ids in ascending byte order.
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [device, endpoints] : routes) object[device] = endpoints;
  write_private_file(data_dir_ / kRoutesFile, object.dump(2));
}

namespace {

std::string trimmed_endpoint(std::string_view endpoint) {
  std::string out(text::trim(endpoint));
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

bool names_loopback(std::string_view endpoint) {
  const std::string lower = text::ascii_lower(endpoint);
  for (const char* name : {"127.0.0.1", "localhost", "0.0.0.0", "[::1]"})
    if (lower.find(name) != std::string::npos) return true;
  return false;
}

}  // namespace

bool MeshPeerList::add_route(MeshRoutes& routes, std::string_view device_id, std::string_view endpoint) {
  const std::string url = trimmed_endpoint(endpoint);
  if (text::trim(device_id).empty() || url.empty() || names_loopback(url)) return false;
  std::vector<std::string>& list = routes[std::string(device_id)];
  if (std::ranges::find(list, url) != list.end()) return false;
  list.push_back(url);
  return true;
}

void MeshPeerList::record_mesh_route(std::string_view device_id, std::string_view endpoint) {
  const std::lock_guard held(mutex_);
  MeshRoutes routes = load_routes(held);
  if (add_route(routes, device_id, endpoint)) save_routes(held, routes);
}

MeshRoutes MeshPeerList::load_mesh_routes() const {
  const std::lock_guard held(mutex_);
  return load_routes(held);
}

bool MeshPeerList::upsert_mesh_peer(PeerInfo peer) {
  const bool lan_on = lan_discovery();
  if (peer.platform == "lan" && !lan_on) return false;
  const std::lock_guard held(mutex_);
  // Stored LAN peers stay while LAN discovery is off: they are only hidden from the list.
  auto peers = load_peers(held);
  const auto existing = std::ranges::find(peers, peer.device_id, &PeerInfo::device_id);
  const auto same_endpoint = [&](const PeerInfo& p) {
    return p.last_seen && peer.last_seen &&
           trimmed_endpoint(*p.last_seen) == trimmed_endpoint(*peer.last_seen);
  };
  if (peer.platform == "lan") {
    if (existing != peers.end() && existing->platform != "lan") return false;
    if (std::ranges::any_of(peers,
                            [&](const PeerInfo& p) { return p.platform != "lan" && same_endpoint(p); }))
      return false;
  }
  if (peer.last_seen) {
    MeshRoutes routes = load_routes(held);
    if (add_route(routes, peer.device_id, *peer.last_seen)) save_routes(held, routes);
  }
  if (existing != peers.end() && existing->last_seen) {
    if (!peer.last_seen)
      peer.last_seen = existing->last_seen;
    else if (endpoint_kind_priority(classify_endpoint_kind(*existing->last_seen)) <
             endpoint_kind_priority(classify_endpoint_kind(*peer.last_seen)))
      peer.last_seen = existing->last_seen;
  }
  std::erase_if(peers, [&](const PeerInfo& p) { return p.device_id == peer.device_id || same_endpoint(p); });
  peers.push_back(std::move(peer));
  save_peers(held, peers);
  return true;
}

bool MeshPeerList::set_peer_route(std::string_view device_id, std::string_view base_url) {
  const std::string url = trimmed_endpoint(base_url);
  if (url.empty()) return false;
  const std::lock_guard held(mutex_);
  auto peers = load_peers(held);
  bool changed = false;
  for (PeerInfo& peer : peers)
    if (peer.device_id == device_id && peer.last_seen != url) {
      peer.last_seen = url;
      changed = true;
    }
  if (!changed) return false;
  MeshRoutes routes = load_routes(held);
  if (add_route(routes, device_id, url)) save_routes(held, routes);
  save_peers(held, peers);
  return true;
}

std::vector<PeerInfo> MeshPeerList::peers() const {
  const bool lan_on = lan_discovery();
  const std::lock_guard held(mutex_);
  auto peers = load_peers(held);
  if (!lan_on) std::erase_if(peers, [](const PeerInfo& p) { return p.platform == "lan"; });
  return peers;
}

namespace {

uint16_t endpoint_port_of(const std::optional<std::string>& endpoint) {
  return endpoint ? port_of_endpoint(*endpoint) : 0;
}

std::string endpoint_host_of(const std::optional<std::string>& endpoint) {
  return endpoint ? host_of_url(*endpoint).value_or("") : std::string();
}

bool listed_before(const PeerInfo& a, const PeerInfo& b) {
  if (a.online != b.online) return a.online;
  const bool a_home = endpoint_port_of(a.last_seen) == 18000;
  const bool b_home = endpoint_port_of(b.last_seen) == 18000;
  if (a_home != b_home) return a_home;
  const int a_kind = endpoint_kind_priority(classify_endpoint_kind(a.last_seen.value_or("")));
  const int b_kind = endpoint_kind_priority(classify_endpoint_kind(b.last_seen.value_or("")));
  if (a_kind != b_kind) return a_kind < b_kind;
  if (endpoint_port_of(a.last_seen) != endpoint_port_of(b.last_seen))
    return endpoint_port_of(a.last_seen) < endpoint_port_of(b.last_seen);
  return a.device_id < b.device_id;
}

}  // namespace

std::vector<PeerInfo> MeshPeerList::list_mesh_peers() {
  std::vector<std::string> order;
  std::map<std::string, std::vector<PeerInfo>> groups;
  for (PeerInfo& peer : peers()) {
    const std::string name = text::ascii_lower(text::trim(peer.name));
    const std::string host = endpoint_host_of(peer.last_seen);
    const std::string key = !name.empty()   ? "name:" + name
                            : !host.empty() ? "host:" + host
                                            : "alone:" + peer.device_id;
    if (!groups.contains(key)) order.push_back(key);
    groups[key].push_back(std::move(peer));
  }
  std::vector<PeerInfo> out;
  std::vector<std::pair<std::string, std::string>> folded;  // (kept device, another endpoint)
  for (const std::string& key : order) {
    std::vector<PeerInfo>& members = groups[key];
    std::set<std::string> online_hosts;
    for (const PeerInfo& p : members)
      if (p.online && !endpoint_host_of(p.last_seen).empty())
        online_hosts.insert(endpoint_host_of(p.last_seen));
    std::stable_sort(members.begin(), members.end(), listed_before);
    if (online_hosts.size() < 2) {
      // The other records are the same device seen at other addresses: routes of the kept one.
      for (size_t i = 1; i < members.size(); ++i)
        if (members[i].last_seen && !members[i].last_seen->empty() &&
            members[i].last_seen != members.front().last_seen)
          folded.emplace_back(members.front().device_id, *members[i].last_seen);
      out.push_back(std::move(members.front()));
      continue;
    }
    // Really online at two hosts: the best record of each host stays.
    std::set<std::string> kept;
    for (PeerInfo& p : members)
      if (kept.insert(endpoint_host_of(p.last_seen)).second) out.push_back(std::move(p));
  }
  if (!folded.empty()) {
    const std::lock_guard held(mutex_);
    MeshRoutes routes = load_routes(held);
    bool added = false;
    for (const auto& [device, endpoint] : folded) added = add_route(routes, device, endpoint) || added;
    if (added) save_routes(held, routes);
  }
  return out;
}

std::shared_ptr<MeshPeerList> node_mesh_peer_list(db::Database* database) {
  if (!database) return std::make_shared<MeshPeerList>(std::filesystem::path());
  const std::filesystem::path folder = database->is_in_memory()
                                           ? std::filesystem::path()
                                           : std::filesystem::path(database->path()).parent_path();
  auto peers = std::make_shared<MeshPeerList>(folder);
  const auto domain =
      parse_json(db::read_setting_row(*database, kOwnerAccountId, "domain_settings").value_or(""));
  peers->set_lan_discovery(domain && domain->is_object() &&
                           domain->value("allow_lan_discovery", nlohmann::json()) == true);
  return peers;
}

size_t upsert_discovered_peers(MeshPeerList& list, const nlohmann::json& records,
                               std::string_view own_device_id) {
  if (!records.is_array()) return 0;
  size_t stored = 0;
  for (const auto& record : records) {
    if (!record.is_object()) continue;
    const auto id = text_member(record, "device_id");
    if (!id || id->empty() || *id == own_device_id) continue;
    const auto endpoint = pick_peer_endpoint(record);
    if (!endpoint) continue;
    PeerInfo peer;
    peer.device_id = *id;
    peer.name = text_member(record, "device_name").value_or("");
    // The finder's word is not taken for the platform: "lan" would make the peer one found on
    // the LAN, which the LAN switch drops.
    peer.platform = "";
    peer.online = true;
    peer.last_seen = normalize_server_base_url(*endpoint);
    if (list.upsert_mesh_peer(std::move(peer))) ++stored;
  }
  return stored;
}

}  // namespace sivo::mesh
