// The mesh status: this device and every saved peer as reachable now, with what each offers (its
// GPUs, loaded models, whether it is busy, how it is powered). Building it asks every peer over
// the network, so it is built off the request's path and the last document is kept: a reader gets
// it at once, and one older than 20 seconds starts a refresh in the background.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/http_client.h"
#include "db/database.h"
#include "mesh/peer_list.h"
#include "mesh/power_report.h"

namespace sivo::mesh {

// What a build reads of the node.
struct MeshStatusInputs {
  db::Database& db;
  const MeshPeerList& peers;
  std::string device_id;
  std::string device_name;
  PowerReport power;  // this device's report
};

// Who answers at `base` (GET /api/ping, else /api/health on a 404 or no answer), asked without a
// credential: nothing when nobody does; an empty object when something answers without saying who
// it is. Blocking, each request within `limit`.
std::optional<nlohmann::json> fetch_peer_identity(HttpClient& client, const std::string& base,
                                                  std::chrono::milliseconds limit);

// One saved peer as the status shows it: its record with "online" false, or, when it answers at
// its address (GET /api/ping, else /api/health), online with what it tells of itself (its GPUs,
// active models, operator status and power). The peer's token goes only to the address recorded
// when it was paired: a peer seen at another address is asked without it. Nothing when the peer
// turns out to be this device. Blocking, at most about 2.5 s plus four 0.7 s requests.
std::optional<nlohmann::json> probe_mesh_peer(HttpClient& client, const MeshStatusInputs& in,
                                              const PeerInfo& peer);

// One entry per device id (a later entry replaces an earlier one unless it scores lower: online
// 1000, an address that is not loopback 100, active models 20, GPU details 10), each stamped
// "status": "online" or "offline".
std::vector<nlohmann::json> merge_peer_entries(std::vector<nlohmann::json> entries);

// The whole document: "checked_at", "discovery_peers", "mesh_connected", "peers", "probed",
// "this_device", "total_devices". Peers are probed side by side, for at most 8 s together (after
// that every peer counts as offline). Blocking.
nlohmann::json build_mesh_status(const MeshStatusInputs& in);

// The last document and when it was stored; at most one refresh at a time.
class MeshStatusCache {
 public:
  struct Read {
    nlohmann::json document;
    std::chrono::milliseconds age{0};
  };
  std::optional<Read> read() const;
  void store(nlohmann::json document);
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
