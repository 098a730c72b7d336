#include "mesh/mesh_status.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <future>
#include <map>

#include "core/json.h"
#include "core/text.h"
#include "db/settings_store.h"
#include "db/stores/devices.h"
#include "db/stores/operator_sessions.h"
#include "mesh/endpoints.h"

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
  request.url = url;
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

std::string text_of(const json& value, const char* key) {
  return value.is_object() && value.contains(key) && value[key].is_string() ? value[key].get<std::string>()
                                                                            : "";
}

std::string address_of(const json& entry) {
  const std::string seen = text_of(entry, "last_seen");
  return seen.empty() ? text_of(entry, "endpoint") : seen;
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
  const std::string base = normalize_server_base_url(*peer.last_seen);
  // The token only where the pairing was made.
  std::string token;
  const auto recorded = db::get_setting(in.db, nullptr, kOwnerAccountId, "peer_endpoint_" + peer.device_id);
  if (recorded && normalize_server_base_url(*recorded) == base)
    token = std::string(text::trim(
        db::get_setting(in.db, nullptr, kOwnerAccountId, "peer_token_" + peer.device_id).value_or("")));
  const auto identity = fetch_peer_identity(client, base, kIdentityLimit);
  if (!identity) return entry;
  if (text_of(*identity, "device_id") == in.device_id) return std::nullopt;
  if (!text_of(*identity, "device_id").empty()) entry["device_id"] = text_of(*identity, "device_id");
  if (!text_of(*identity, "device_name").empty()) entry["name"] = text_of(*identity, "device_name");
  entry["last_seen"] = base;
  entry["online"] = true;

  if (Fetched gpu = get(client, base + "/api/gpu", token, kDetailLimit); gpu.body) {
    const json gpus = gpu.body->value("gpus", json::array());
    if (gpus.is_array() && !gpus.empty()) {
      uint64_t total = 0;
      for (const json& g : gpus)
        if (g.is_object() && g.value("total_mb", json()).is_number_unsigned())
          total += g["total_mb"].get<uint64_t>();
      if (total > 0) entry["gpu_vram_mb"] = total;
      const std::string first = text_of(gpus[0], "name");
      if (!first.empty())
        entry["gpu_name"] = gpus.size() == 1 ? first : fmt::format("{} (+{} more)", first, gpus.size() - 1);
    }
    entry["gpu_details"] = *gpu.body;
  }
  if (Fetched models = get(client, base + "/api/models/active", token, kDetailLimit); models.body)
    entry["active_models"] = *models.body;
  if (Fetched op = get(client, base + "/api/operator/status", token, kDetailLimit); op.body) {
    const std::string status = text_of(*op.body, "status");
    entry["busy"] =
        op.body->is_object() && (*op.body)["status"].is_string() && !db::is_terminal_session_status(status);
    entry["operator_status"] = *op.body;
  }
  if (Fetched power = get(client, base + "/api/mesh/power", token, kDetailLimit);
      power.body && power.body->is_object() && (*power.body)["power"].is_object()) {
    const json& report = (*power.body)["power"];
    entry["power"] = report;
    entry["is_charging"] = report.value("plugged", json()).is_boolean() && report["plugged"].get<bool>();
    const bool battery =
        report.value("has_battery", false) == true && report.value("battery_pct", json()).is_number();
    entry["battery_pct"] =
        battery ? json(std::lround(std::clamp(report["battery_pct"].get<double>(), 0.0, 100.0))) : json();
  }
  return entry;
}

std::vector<json> merge_peer_entries(std::vector<json> entries) {
  std::vector<json> kept;
  std::map<std::string, size_t> by_id;
  for (json& entry : entries) {
    const std::string id = text_of(entry, "device_id");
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
  for (json& entry : kept) entry["status"] = entry.value("online", false) == true ? "online" : "offline";
  return kept;
}

json build_mesh_status(const MeshStatusInputs& in) {
  HttpClient client(SystemClock::instance(),
                    HttpClientSettings{std::chrono::milliseconds(1500), std::nullopt});
  const std::vector<PeerInfo> saved = in.peers.peers();
  std::vector<std::future<std::optional<json>>> probes;
  for (const PeerInfo& peer : saved)
    probes.push_back(
        std::async(std::launch::async, [&client, &in, peer] { return probe_mesh_peer(client, in, peer); }));
  const auto deadline = std::chrono::steady_clock::now() + kAllPeersLimit;
  bool in_time = true;
  for (auto& probe : probes) in_time = in_time && probe.wait_until(deadline) == std::future_status::ready;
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
  const std::vector<json> peers = merge_peer_entries(std::move(entries));
  const json this_device{{"busy", false},
                         {"device_id", in.device_id},
                         {"device_name", in.device_name},
                         {"gpu_lanes", json::array()},
                         {"operator_task", json()},
                         {"power", power_report_to_json(in.power)}};
  return json{{"checked_at", utc_now_rfc3339(std::chrono::system_clock::now())},
              {"discovery_peers", json::array()},
              {"mesh_connected", !peers.empty()},
              {"peers", peers},
              {"probed", true},
              {"this_device", this_device},
              {"total_devices", peers.size() + 1}};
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

}  // namespace sivo::mesh
