// The mesh status: this device and every saved peer as reachable now, with what each offers (its
// GPUs, loaded models, whether it is busy, how it is powered). Building it asks every peer over
// the network, so it is built off the request's path and the last document is kept: a reader gets
// it at once, and one older than 20 seconds starts a refresh in the background.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http_client.h"
#include "db/database.h"
#include "mesh/peer_list.h"
#include "mesh/power_report.h"

namespace sivo::mesh {

// What this device is working with: its registered GPU lanes (an array of {"gpu_idx", "id",
// "model", "port", "status"}) and the operator run it works on ({"status", "task", "task_id"}),
// null when none.
struct DeviceWork {
  nlohmann::json gpu_lanes = nlohmann::json::array();
  nlohmann::json operator_task;
};

// What a build reads of the node.
struct MeshStatusInputs {
  db::Database& db;
  MeshPeerList& peers;
  std::string device_id;
  std::string device_name;
  PowerReport power;  // this device's report
  // The account's device records at the discovery service (a lookup with the stored token); absent
  // or nothing: no discovery entries. Blocking.
  std::function<std::optional<nlohmann::json>()> discovery_devices = nullptr;
  // This device's lanes and operator run, read at once so the two agree; absent: none of either.
  std::function<DeviceWork()> device_work = nullptr;
  // Unix seconds now, for which old discovery records are due a probe.
  std::function<int64_t()> now_unix = nullptr;
  // The whole probe of one peer: a peer not done within it keeps only its saved facts.
  std::chrono::milliseconds probe_limit{2500};
};

// A device of the discovery lookup to ask: its id, name, chosen endpoint and, only when this is
// the very address a pairing recorded for it, the token it gave us.
struct DiscoveryProbe {
  std::string device_id;
  std::string device_name;
  std::string endpoint;
  std::string token;
};
// The records (other than this device's, with an endpoint) whose probe is due at `now`: a device
// seen within 600 s (or at an unreadable time) every time; older ones on every 2nd, 10th or 30th
// minute (last seen within an hour, a day, or longer), each at its own minute by a hash of its
// endpoint. One probe per endpoint.
std::vector<DiscoveryProbe> select_discovery_probes(const nlohmann::json& records, const std::string& own_id,
                                                    int64_t now, db::Database& db);
// What one discovered device answered: its identity (nothing: unreachable) and its GPU answer.
struct DiscoveryAnswer {
  std::optional<nlohmann::json> identity;
  std::optional<nlohmann::json> gpu;
};
DiscoveryAnswer probe_discovery_device(HttpClient& client, const DiscoveryProbe& probe,
                                       std::chrono::milliseconds limit = std::chrono::milliseconds(2500));
// One entry per probe: online when its endpoint answered and did not name another device.
std::vector<nlohmann::json> build_discovery_entries(const std::vector<DiscoveryProbe>& probes,
                                                    const std::vector<DiscoveryAnswer>& answers,
                                                    db::Database& db);

// Each entry's "status" ("online", else `offline_word`) and "last_seen_at" (when the account's
// devices table last saw it, by id, else by name; "YYYY-MM-DDTHH:MM:SSZ", empty when never).
void stamp_peer_status(db::Database& db, int64_t account_id, std::vector<nlohmann::json>& entries,
                       std::string_view offline_word);

// Whether `a` comes before `b`: the one on port 18000 when only one is, else the higher score.
bool peer_entry_before(const nlohmann::json& a, const nlohmann::json& b);

// Who answers at `base` (GET /api/ping, else /api/health on a 404 or no answer), asked without a
// credential: nothing when nobody does; an empty object when something answers without saying who
// it is. Blocking, each request within `limit`.
std::optional<nlohmann::json> fetch_peer_identity(HttpClient& client, const std::string& base,
                                                  std::chrono::milliseconds limit);

// One saved peer as the status shows it: its record with "online" false, or, when it answers at
// its address (GET /api/ping, else /api/health), online with what it tells of itself (its GPUs,
// active models, operator status and power). The peer's token goes only to the address recorded
// when it was paired: a peer seen at another address is asked without it. Nothing when the peer
// turns out to be this device. Blocking, at most the inputs' probe limit (2.5 s): a peer not done
// within it keeps only its saved facts.
std::optional<nlohmann::json> probe_mesh_peer(HttpClient& client, const MeshStatusInputs& in,
                                              const PeerInfo& peer);

// One entry per device id (a later entry replaces an earlier one unless it scores lower: online
// 1000, an address that is not loopback 100, active models 20, GPU details 10), then one group per
// (name, host), in ascending order: every online entry of a group, or the first of its offline ones
// by `peer_entry_before`. An entry without a name or host stands alone. Each is stamped "status":
// "online" or "offline".
std::vector<nlohmann::json> merge_peer_entries(std::vector<nlohmann::json> entries);

// The whole document: "checked_at", "discovery_peers", "mesh_connected", "peers", "probed",
// "this_device", "total_devices". Peers are probed side by side, for at most 8 s together (after
// that every peer counts as offline), then the discovered devices the same way. Blocking.
nlohmann::json build_mesh_status(const MeshStatusInputs& in);
// What is shown before any document was built, without a network request: the saved peers as
// entries not asked yet ("online" false, "status" "checking"), no discovered devices, and this
// device's lanes and operator run without its power report; "probed" false, "checked_at" null.
// Blocking (the saved list and the devices table).
nlohmann::json quick_mesh_status(const MeshStatusInputs& in);
// The build with every probing phase cut at `limit` from now, and whether it still ended past it
// (a stalled lookup): a late document is not to replace the one kept. Blocking.
struct BoundedStatus {
  nlohmann::json document;
  bool late = false;
};
BoundedStatus build_mesh_status_within(const MeshStatusInputs& in, std::chrono::milliseconds limit);

// The last document and when it was stored; at most one refresh at a time.
class MeshStatusCache {
 public:
  struct Read {
    nlohmann::json document;
    std::chrono::milliseconds age{0};
  };
  std::optional<Read> read() const;
  void store(nlohmann::json document);
  // Drops the kept document: the next reader builds one from the saved peers at once rather than
  // be shown a list from before a pairing changed.
  void forget();
  // True when the caller may start the refresh (none was running); end_refresh() when it is done.
  bool begin_refresh() { return !refreshing_.exchange(true); }
  void end_refresh() { refreshing_.store(false); }
  bool refreshing() const { return refreshing_.load(); }

 private:
  mutable std::mutex mutex_;
  std::optional<nlohmann::json> document_;
  std::chrono::steady_clock::time_point stored_at_;
  std::atomic<bool> refreshing_{false};
};

}  // namespace sivo::mesh
