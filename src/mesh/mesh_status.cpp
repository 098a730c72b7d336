#include "mesh/mesh_status.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <future>
#include <map>
#include <set>

#include "core/json.h"
#include "core/json_member.h"
#include "core/text.h"
#include "core/time.h"
#include "db/settings_store.h"
#include "db/stores/devices.h"
#include "db/stores/operator_sessions.h"
#include "mesh/discovery_merge.h"
#include "mesh/endpoints.h"
#include "mesh/peer_client.h"

namespace sivo::mesh {
namespace {

using nlohmann::json;

constexpr auto kIdentityLimit = std::chrono::milliseconds(2500);
constexpr auto kDetailLimit = std::chrono::milliseconds(700);
constexpr auto kAllPeersLimit = std::chrono::seconds(8);

struct Fetched {
  bool sent = false;
  int status = 0;
  std::optional<json> body;
};

Fetched get(HttpClient& client, const std::string& url, const std::string& token,
            std::chrono::milliseconds limit) {
  HttpRequest request;
  // A pinned token goes only to the peer's HTTPS port.
  request.url = peer_token_pinned(client, token) ? https_base(url) : url;
  if (!token.empty()) request.headers.emplace_back("Authorization", "Bearer " + token);
  request.total_timeout = limit;
  request.connect_timeout = std::min<std::chrono::milliseconds>(limit, std::chrono::milliseconds(1500));
  request.no_proxy = true;
  Fetched out;
  auto reply = client.fetch(std::move(request));
  if (!reply) return out;
  out.sent = true;
  out.status = reply->head.status;
  if (auto parsed = parse_json(reply->body)) out.body = std::move(*parsed);
  return out;
}

std::string address_of(const json& entry) {
  const std::string seen = text_member_or(entry, "last_seen");
  return seen.empty() ? text_member_or(entry, "endpoint") : seen;
}

uint64_t entry_score(const json& entry) {
  uint64_t score = entry.value("online", false) == true ? 1000 : 0;
  const std::string address = address_of(entry);
  if (address.empty() || normalize_peer_endpoint(address)) score += 100;
  if (entry.contains("active_models")) score += 20;
  if (entry.contains("gpu_details")) score += 10;
  return score;
}

}  // namespace

std::optional<json> fetch_peer_identity(HttpClient& client, const std::string& base,
                                        std::chrono::milliseconds limit) {
  const Fetched ping = get(client, base + "/api/ping", "", limit);
  if (ping.sent && ping.status != 404) {
    if (ping.status >= 200 && ping.status <= 299 && ping.body) return *ping.body;
    return json::object();
  }
  const Fetched health = get(client, base + "/api/health", "", limit);
  if (!health.sent || health.status < 200 || health.status > 299) return std::nullopt;
  return health.body ? *health.body : json::object();
}

std::optional<json> probe_mesh_peer(HttpClient& client, const MeshStatusInputs& in, const PeerInfo& peer) {
  json entry = peer_info_to_json(peer);
  entry["online"] = false;
  if (!peer.last_seen || text::trim(*peer.last_seen).empty()) return entry;
  // The whole probe has one limit: a peer not done within it shows only its saved facts.
  const json saved_facts = entry;
  const auto deadline = std::chrono::steady_clock::now() + in.probe_limit;
  const auto within = [&deadline](std::chrono::milliseconds limit) {
    // Rounded up: a call given the rest of the limit ends at the deadline, never a moment before it.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return std::max(std::chrono::milliseconds(1), std::min(limit, left));
  };
  const auto late = [&deadline] { return std::chrono::steady_clock::now() >= deadline; };
  const std::string base = normalize_server_base_url(*peer.last_seen);
  // The token only where the pairing was made.
  std::string token;
  const auto recorded = db::get_setting(in.db, nullptr, kOwnerAccountId, "peer_endpoint_" + peer.device_id);
  if (recorded && normalize_server_base_url(*recorded) == base)
    token = std::string(text::trim(
        db::get_setting(in.db, nullptr, kOwnerAccountId, "peer_token_" + peer.device_id).value_or("")));
  const auto identity = fetch_peer_identity(client, base, within(kIdentityLimit));
  if (late()) return saved_facts;
  if (!identity) return entry;
  if (text_member_or(*identity, "device_id") == in.device_id) return std::nullopt;
  if (!text_member_or(*identity, "device_id").empty())
    entry["device_id"] = text_member_or(*identity, "device_id");
  if (!text_member_or(*identity, "device_name").empty())
    entry["name"] = text_member_or(*identity, "device_name");
  entry["last_seen"] = base;
  entry["online"] = true;
  // A paired device answering as itself at the address it was paired at is seen now; an address
  // only announced or listed could be anyone's, and never touches the account's device rows.
  const std::string answered = text_member_or(*identity, "device_id");
  if (!token.empty() && (answered.empty() || answered == peer.device_id))
    (void)db::insert_device_row(
        in.db, nullptr, kOwnerAccountId, peer.device_id,
        text_member_or(entry, "name").empty() ? peer.name : text_member_or(entry, "name"));

  if (Fetched gpu = get(client, base + "/api/gpu", token, within(kDetailLimit)); gpu.body) {
    const json gpus = gpu.body->value("gpus", json::array());
    if (gpus.is_array() && !gpus.empty()) {
      uint64_t total = 0;
      for (const json& g : gpus)
        if (g.is_object() && g.value("total_mb", json()).is_number_unsigned())
          total += g["total_mb"].get<uint64_t>();
      if (total > 0) entry["gpu_vram_mb"] = total;
      const std::string first = text_member_or(gpus[0], "name");
      if (!first.empty())
        entry["gpu_name"] = gpus.size() == 1 ? first : fmt::format("{} (+{} more)", first, gpus.size() - 1);
    }
    entry["gpu_details"] = *gpu.body;
  }
  if (Fetched models = get(client, base + "/api/models/active", token, within(kDetailLimit)); models.body)
    entry["active_models"] = *models.body;
  if (Fetched op = get(client, base + "/api/operator/status", token, within(kDetailLimit)); op.body) {
    const std::string status = text_member_or(*op.body, "status");
    entry["busy"] =
        op.body->is_object() && (*op.body)["status"].is_string() && !db::is_terminal_session_status(status);
    entry["operator_status"] = *op.body;
  }
  if (Fetched power = get(client, base + "/api/mesh/power", token, within(kDetailLimit));
      power.body && power.body->is_object() && (*power.body)["power"].is_object()) {
    const json& report = (*power.body)["power"];
    entry["power"] = report;
    entry["is_charging"] = report.value("plugged", json()).is_boolean() && report["plugged"].get<bool>();
    const bool battery =
        report.value("has_battery", false) == true && report.value("battery_pct", json()).is_number();
    entry["battery_pct"] =
        battery ? json(std::lround(std::clamp(report["battery_pct"].get<double>(), 0.0, 100.0))) : json();
  }
  if (late()) return saved_facts;
  return entry;
}

namespace {

// The port of an entry's address: after its last ":" up to the first "/", 0 when it does not read.
uint16_t address_port(const json& entry) {
  const std::string address = address_of(entry);
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) return 0;
  const std::string digits = address.substr(colon + 1, address.find('/', colon) - colon - 1);
  uint32_t port = 0;
  if (digits.empty() || digits.size() > 5) return 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    port = port * 10 + static_cast<uint32_t>(c - '0');
  }
  return port > 65535 ? 0 : static_cast<uint16_t>(port);
}

// The host of an entry's address: after its last "://", up to the first "/" or ":", lower-cased.
std::string address_host(const json& entry) {
  std::string address = address_of(entry);
  if (const size_t scheme = address.rfind("://"); scheme != std::string::npos) address.erase(0, scheme + 3);
  address = address.substr(0, address.find_first_of("/:"));
  return text::ascii_lower(address);
}

}  // namespace

bool peer_entry_before(const json& a, const json& b) {
  const bool a_home = address_port(a) == 18000;
  const bool b_home = address_port(b) == 18000;
  if (a_home != b_home) return a_home;
  return entry_score(a) > entry_score(b);
}

std::vector<json> merge_peer_entries(std::vector<json> entries) {
  std::vector<json> kept;
  std::map<std::string, size_t> by_id;
  for (json& entry : entries) {
    const std::string id = text_member_or(entry, "device_id");
    if (id.empty()) {
      kept.push_back(std::move(entry));
      continue;
    }
    auto it = by_id.find(id);
    if (it == by_id.end()) {
      by_id[id] = kept.size();
      kept.push_back(std::move(entry));
    } else if (entry_score(entry) >= entry_score(kept[it->second])) {
      kept[it->second] = std::move(entry);
    }
  }
  // One group per device name and host: the same device seen twice at one host shows once.
  std::map<std::pair<std::string, std::string>, std::vector<json>> groups;
  for (json& entry : kept) {
    const std::string name = text::ascii_lower(text_member_or(entry, "name"));
    const std::string host = address_host(entry);
    const auto key = name.empty() || host.empty()
                         ? std::pair{"~" + std::to_string(groups.size()), std::string()}
                         : std::pair{name, host};
    groups[key].push_back(std::move(entry));
  }
  std::vector<json> out;
  for (auto& [key, members] : groups) {
    const bool any_online =
        std::ranges::any_of(members, [](const json& e) { return e.value("online", false) == true; });
    if (any_online) {
      for (json& e : members)
        if (e.value("online", false) == true) out.push_back(std::move(e));
      continue;
    }
    std::stable_sort(members.begin(), members.end(), peer_entry_before);
    out.push_back(std::move(members.front()));
  }
  for (json& entry : out) entry["status"] = entry.value("online", false) == true ? "online" : "offline";
  return out;
}

void stamp_peer_status(db::Database& db, int64_t account_id, std::vector<json>& entries,
                       std::string_view offline_word) {
  std::map<std::string, std::string> by_id, by_name;
  if (auto rows = db::list_device_sightings(db, account_id))
    for (const auto& row : *rows) {
      by_id.emplace(row.device_id, row.last_seen);
      by_name.emplace(text::ascii_lower(text::trim(row.name)), row.last_seen);
    }
  for (json& entry : entries) {
    if (!entry.is_object()) continue;
    std::string seen;
    if (auto it = by_id.find(text_member_or(entry, "device_id")); it != by_id.end()) {
      seen = it->second;
    } else {
      std::string name = text_member_or(entry, "name");
      if (name.empty()) name = text_member_or(entry, "device_name");
      if (auto named = by_name.find(text::ascii_lower(text::trim(name)));
          !name.empty() && named != by_name.end())
        seen = named->second;
    }
    entry["status"] =
        entry.value("online", false) == true ? std::string("online") : std::string(offline_word);
    if (!seen.empty() && seen.find('T') == std::string::npos) {
      std::ranges::replace(seen, ' ', 'T');
      seen += "Z";
    }
    entry["last_seen_at"] = seen;
  }
}

std::vector<DiscoveryProbe> select_discovery_probes(const json& records, const std::string& own_id,
                                                    int64_t now, db::Database& db) {
  std::vector<DiscoveryProbe> out;
  if (!records.is_array()) return out;
  std::set<std::string> taken;
  for (const json& record : records) {
    const std::string id = text_member_or(record, "device_id");
    const std::string own_endpoint = text_member_or(record, "endpoint");
    if (id.empty() || id == own_id || own_endpoint.empty()) continue;
    // Old records are asked only on some minutes, each at its own by its endpoint's hash.
    if (const auto seen = parse_sql_timestamp(text_member_or(record, "last_ping"))) {
      const int64_t age = std::max<int64_t>(0, now - *seen);
      if (age > 600) {
        uint32_t h = 0;
        for (unsigned char c : own_endpoint) h = h * 31u + c;
        const uint64_t bucket = age < 3601 ? 2 : age < 86401 ? 10 : 30;
        if ((static_cast<uint64_t>(now / 60) + h) % bucket != 0) continue;
      }
    }
    const std::string endpoint = pick_peer_endpoint(record).value_or(own_endpoint);
    if (!taken.insert(endpoint).second) continue;
    DiscoveryProbe probe{id, text_member_or(record, "device_name"), endpoint, ""};
    // The token only to the address this device was paired at: a listed address is only a claim.
    const auto recorded = db::get_setting(db, nullptr, kOwnerAccountId, "peer_endpoint_" + id);
    if (recorded && normalize_server_base_url(*recorded) == normalize_server_base_url(endpoint))
      probe.token = std::string(
          text::trim(db::get_setting(db, nullptr, kOwnerAccountId, "peer_token_" + id).value_or("")));
    out.push_back(std::move(probe));
  }
  return out;
}

DiscoveryAnswer probe_discovery_device(HttpClient& client, const DiscoveryProbe& probe,
                                       std::chrono::milliseconds limit) {
  DiscoveryAnswer answer;
  std::string base = probe.endpoint;
  while (!base.empty() && base.back() == '/') base.pop_back();
  // One limit for the whole probe: a device not done within it is unreachable.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Rounded up: a call given the rest of the limit ends at the deadline, never a moment before it.
  const auto left = [&deadline] {
    return std::max(std::chrono::milliseconds(1),
                    std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
  };
  answer.identity = fetch_peer_identity(client, base, left());
  if (!answer.identity || std::chrono::steady_clock::now() >= deadline) return DiscoveryAnswer{};
  if (Fetched gpu = get(client, base + "/api/gpu", probe.token, left()); gpu.body) answer.gpu = *gpu.body;
  if (std::chrono::steady_clock::now() >= deadline) return DiscoveryAnswer{};
  return answer;
}

std::vector<json> build_discovery_entries(const std::vector<DiscoveryProbe>& probes,
                                          const std::vector<DiscoveryAnswer>& answers, db::Database& db) {
  std::map<std::string, const DiscoveryAnswer*> by_endpoint;
  for (size_t i = 0; i < probes.size() && i < answers.size(); ++i)
    by_endpoint[probes[i].endpoint] = &answers[i];
  std::vector<json> out;
  for (const DiscoveryProbe& probe : probes) {
    json entry{{"device_id", probe.device_id}, {"device_name", probe.device_name},
               {"endpoint", probe.endpoint},   {"endpoint_source", classify_endpoint_kind(probe.endpoint)},
               {"source", "discovery"},        {"online", false}};
    auto found = by_endpoint.find(probe.endpoint);
    if (found != by_endpoint.end() && found->second->identity) {
      const std::string answered = text_member_or(*found->second->identity, "device_id");
      // Another device answering at that address leaves this one offline.
      if (answered.empty() || answered == probe.device_id) {
        entry["online"] = true;
        if (found->second->gpu) entry["gpu_details"] = *found->second->gpu;
        (void)db::insert_device_row(db, nullptr, kOwnerAccountId, probe.device_id, probe.device_name);
      }
    }
    out.push_back(std::move(entry));
  }
  return out;
}

namespace {

// This device as the document shows it, but for its power report.
json this_device_entry(const MeshStatusInputs& in) {
  DeviceWork work = in.device_work ? in.device_work() : DeviceWork{};
  const json& task = work.operator_task;
  const bool busy = task.is_object() && task.value("status", json()).is_string() &&
                    !db::is_terminal_session_status(task["status"].get<std::string>());
  return json{{"busy", busy},
              {"device_id", in.device_id},
              {"device_name", in.device_name},
              {"gpu_lanes", std::move(work.gpu_lanes)},
              {"operator_task", task.is_object() ? task : json()}};
}

// The document, each probing phase cut at its 8 s or at `deadline`, whichever comes first.
json build_status_by(const MeshStatusInputs& in, std::chrono::steady_clock::time_point deadline) {
  HttpClient client(SystemClock::instance(),
                    HttpClientSettings{std::chrono::milliseconds(1500), std::nullopt});
  // This client carries pairing tokens too: each goes only to its peer's key.
  pin_paired_peer_tokens(client, in.db);
  const std::vector<PeerInfo> saved = in.peers.list_mesh_peers();
  std::vector<std::future<std::optional<json>>> probes;
  for (const PeerInfo& peer : saved)
    probes.push_back(
        std::async(std::launch::async, [&client, &in, peer] { return probe_mesh_peer(client, in, peer); }));
  const auto peers_by = std::min(deadline, std::chrono::steady_clock::now() + kAllPeersLimit);
  bool in_time = true;
  for (auto& probe : probes) in_time = in_time && probe.wait_until(peers_by) == std::future_status::ready;
  std::vector<json> entries;
  for (size_t i = 0; i < saved.size(); ++i) {
    if (in_time) {
      if (auto entry = probes[i].get()) entries.push_back(std::move(*entry));
    } else {
      json offline = peer_info_to_json(saved[i]);
      offline["online"] = false;
      entries.push_back(std::move(offline));
    }
  }
  // A probe still running when the time ran out ends on its own limit before the futures go.
  std::vector<json> peers = merge_peer_entries(std::move(entries));

  std::vector<json> discovered;
  if (in.discovery_devices && std::chrono::steady_clock::now() < deadline)
    if (const auto records = in.discovery_devices(); records && records->is_array()) {
      const int64_t now = in.now_unix ? in.now_unix()
                                      : std::chrono::duration_cast<std::chrono::seconds>(
                                            std::chrono::system_clock::now().time_since_epoch())
                                            .count();
      const std::vector<DiscoveryProbe> due = select_discovery_probes(*records, in.device_id, now, in.db);
      std::vector<std::future<DiscoveryAnswer>> asked;
      for (const DiscoveryProbe& probe : due)
        asked.push_back(std::async(std::launch::async,
                                   [&client, &in, probe] { return probe_discovery_device(client, probe, in.probe_limit); }));
      const auto by = std::min(deadline, std::chrono::steady_clock::now() + kAllPeersLimit);
      bool answered_in_time = true;
      for (auto& a : asked)
        answered_in_time = answered_in_time && a.wait_until(by) == std::future_status::ready;
      std::vector<DiscoveryAnswer> answers(due.size());
      if (answered_in_time)
        for (size_t i = 0; i < asked.size(); ++i) answers[i] = asked[i].get();
      discovered = build_discovery_entries(due, answers, in.db);
    }
  stamp_peer_status(in.db, kOwnerAccountId, peers, "offline");
  stamp_peer_status(in.db, kOwnerAccountId, discovered, "offline");
  json this_device = this_device_entry(in);
  this_device["power"] = power_report_to_json(in.power);
  const size_t total = peers.size() + discovered.size() + 1;
  const bool connected = !peers.empty() || !discovered.empty();
  return json{{"checked_at", utc_now_rfc3339(std::chrono::system_clock::now())},
              {"discovery_peers", std::move(discovered)},
              {"mesh_connected", connected},
              {"peers", std::move(peers)},
              {"probed", true},
              {"this_device", this_device},
              {"total_devices", total}};
}

}  // namespace

json build_mesh_status(const MeshStatusInputs& in) {
  return build_status_by(in, std::chrono::steady_clock::time_point::max());
}

json quick_mesh_status(const MeshStatusInputs& in) {
  std::vector<json> entries;
  for (const PeerInfo& peer : in.peers.list_mesh_peers()) {
    json entry = peer_info_to_json(peer);
    entry["online"] = false;
    entries.push_back(std::move(entry));
  }
  std::vector<json> peers = merge_peer_entries(std::move(entries));
  stamp_peer_status(in.db, kOwnerAccountId, peers, "checking");
  const size_t total = peers.size() + 1;
  const bool connected = !peers.empty();
  return json{{"checked_at", nullptr},
              {"discovery_peers", json::array()},
              {"mesh_connected", connected},
              {"peers", std::move(peers)},
              {"probed", false},
              {"this_device", this_device_entry(in)},
              {"total_devices", total}};
}

BoundedStatus build_mesh_status_within(const MeshStatusInputs& in, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  BoundedStatus out{build_status_by(in, deadline), false};
  out.late = std::chrono::steady_clock::now() > deadline;
  return out;
}

std::optional<MeshStatusCache::Read> MeshStatusCache::read() const {
  std::lock_guard lock(mutex_);
  if (!document_) return std::nullopt;
  return Read{*document_, std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - stored_at_)};
}

void MeshStatusCache::store(json document) {
  std::lock_guard lock(mutex_);
  document_ = std::move(document);
  stored_at_ = std::chrono::steady_clock::now();
}

void MeshStatusCache::forget() {
  std::lock_guard lock(mutex_);
  document_.reset();
}

}  // namespace sivo::mesh
