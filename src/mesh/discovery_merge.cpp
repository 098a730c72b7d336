#include "mesh/discovery_merge.h"

#include <algorithm>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/json_member.h"
#include "core/text.h"
#include "core/time.h"
#include "mesh/endpoints.h"
#include "mesh/peer_list.h"

namespace sivo::mesh {
namespace {

using nlohmann::json;

constexpr int64_t kStaleAfter = 2'591'999;
constexpr int64_t kFreshWithin = 300;

struct Device {
  json record;
  std::string endpoint;
  std::string host;
  std::optional<int64_t> age;
};

bool fresher(const Device& a, const Device& b) {
  const int64_t age_a = a.age.value_or(std::numeric_limits<int64_t>::max());
  const int64_t age_b = b.age.value_or(std::numeric_limits<int64_t>::max());
  if (age_a != age_b) return age_a < age_b;
  const bool home_a = port_of_endpoint(a.endpoint) == 18000;
  const bool home_b = port_of_endpoint(b.endpoint) == 18000;
  if (home_a != home_b) return home_a;
  const int kind_a = endpoint_kind_priority(classify_endpoint_kind(a.endpoint));
  const int kind_b = endpoint_kind_priority(classify_endpoint_kind(b.endpoint));
  if (kind_a != kind_b) return kind_a < kind_b;
  if (port_of_endpoint(a.endpoint) != port_of_endpoint(b.endpoint))
    return port_of_endpoint(a.endpoint) < port_of_endpoint(b.endpoint);
  return text_member_or(a.record, "device_id") < text_member_or(b.record, "device_id");
}

}  // namespace

std::optional<int64_t> parse_sql_timestamp(std::string_view text) {
  const std::string t(text::trim(text));
  if (t.empty()) return std::nullopt;
  if (auto at = parse_rfc3339_unix(t)) return at;
  std::string utc = t;
  if (utc.size() == 19 && utc[10] == ' ') utc[10] = 'T';
  return parse_rfc3339_unix(utc + "Z");
}

json read_discovery_devices(const json& answer) {
  json devices = json::array();
  if (!answer.is_object()) return devices;
  const auto list = answer.find("devices");
  if (list == answer.end() || !list->is_array()) return devices;
  for (const auto& record : *list)
    if (pick_peer_endpoint(record)) devices.push_back(record);
  return devices;
}

json merge_discovery_devices(const json& records, int64_t now, MeshPeerList* routes) {
  json out = json::array();
  if (!records.is_array()) return out;
  std::vector<std::string> order;
  std::map<std::string, std::vector<Device>> groups;
  for (const json& record : records) {
    if (!record.is_object()) continue;
    const std::string endpoint(text::trim(text_member_or(record, "endpoint")));
    if (endpoint.empty()) continue;
    Device d{record, endpoint, host_of_url(endpoint).value_or(""), std::nullopt};
    if (auto seen = parse_sql_timestamp(text_member_or(record, "last_ping")))
      d.age = std::max<int64_t>(0, now - *seen);
    if (d.age && *d.age > kStaleAfter) continue;
    const std::string name = text::ascii_lower(text::trim(text_member_or(record, "device_name")));
    const std::string key = name.empty() ? "host:" + d.host : "name:" + name;
    if (!groups.contains(key)) order.push_back(key);
    groups[key].push_back(std::move(d));
  }
  for (const std::string& key : order) {
    // The freshest record at each host of the group.
    std::vector<std::string> hosts;
    std::map<std::string, Device> best;
    for (Device& d : groups[key]) {
      auto it = best.find(d.host);
      if (it == best.end()) {
        hosts.push_back(d.host);
        best.emplace(d.host, std::move(d));
      } else if (fresher(d, it->second)) {
        it->second = std::move(d);
      }
    }
    std::vector<Device> firsts;
    for (const std::string& host : hosts) firsts.push_back(std::move(best.at(host)));
    const auto fresh =
        std::ranges::count_if(firsts, [](const Device& d) { return d.age && *d.age <= kFreshWithin; });
    // Reported from two hosts within five minutes: really at both.
    if (fresh >= 2) {
      for (Device& d : firsts) out.push_back(std::move(d.record));
      continue;
    }
    std::stable_sort(firsts.begin(), firsts.end(), fresher);
    Device& primary = firsts.front();
    json caps = json::object();
    if (auto it = primary.record.find("capabilities"); it != primary.record.end()) {
      if (it->is_string())
        caps = parse_json(it->get<std::string>()).value_or(json::object());
      else if (it->is_object())
        caps = *it;
    }
    if (!caps.is_object()) caps = json::object();
    for (size_t i = 1; i < firsts.size(); ++i) {
      if (!caps.contains("endpoint_candidates") || !caps["endpoint_candidates"].is_array())
        caps["endpoint_candidates"] = json::array();
      json& candidates = caps["endpoint_candidates"];
      const std::string& endpoint = firsts[i].endpoint;
      if (routes) routes->record_mesh_route(text_member_or(primary.record, "device_id"), endpoint);
      const bool known = std::ranges::any_of(candidates, [&](const json& c) {
        return c.is_object() && c.value("endpoint", json()) == endpoint;
      });
      if (known) continue;
      const std::string kind = classify_endpoint_kind(endpoint);
      candidates.push_back(
          {{"source", kind}, {"endpoint", endpoint}, {"priority", endpoint_kind_priority(kind)}});
    }
    if (firsts.size() > 1) primary.record["capabilities"] = dump_json(caps);
    out.push_back(std::move(primary.record));
  }
  return out;
}

}  // namespace sivo::mesh
