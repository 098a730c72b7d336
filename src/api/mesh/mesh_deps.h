// What the mesh route family uses of its node: the database, this device's id, name and bound
// port, the token keys, the saved peer list and the peers' sync state, the outbound client and the
// blocking pool.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/env_overrides.h"
#include "core/http_client.h"
#include "db/database.h"
#include "db/stores/shared_records.h"
#include "http/blocking_pool.h"
#include "mesh/mesh_status.h"
#include "mesh/mesh_sync_state.h"
#include "mesh/pairing_tries.h"
#include "mesh/peer_list.h"
#include "mesh/tunnel.h"
#include "server/auth/auth_state.h"
#include "server/auth/sliding_window.h"
#include "server/auth/token_checks.h"
#include "server/guarded.h"
#include "server/presence.h"

namespace sivo::api::mesh_routes {

struct MeshDeps {
  db::Database* database = nullptr;
  std::string device_id;
  std::string device_name;
  std::string node_id;  // the key this node's HTTPS port shows; empty: plain HTTP only
  uint16_t server_port = 0;
  uint16_t canonical_port = 0;  // the installation's own port: a copy on another never registers
  std::optional<std::string> public_endpoint;
  server::auth::AuthState& auth;
  const std::string& jwt_secret;
  const std::string& local_key;
  const std::atomic<http::BlockingPool*>& blocking_pool;
  std::shared_ptr<sivo::mesh::MeshPeerList> mesh_peers;
  std::shared_ptr<sivo::mesh::MeshSyncState> mesh_sync;
  std::shared_ptr<HttpClient> http_client;
  // The power state the device's client reports (none: as if nobody reported).
  const server::Guarded<server::PhonePresenceState>* presence = nullptr;
  // The GPU lanes registered on this device and the operator run it is working on, read at once.
  std::function<sivo::mesh::DeviceWork()> device_work = nullptr;
  // This device's GPUs as its discovery registration lists them, {"name", "vram_mb"} each; absent:
  // none. Blocking.
  std::function<nlohmann::json()> gpus = nullptr;
  // Run-time environment values (the discovery address pinned at start) over the process's.
  std::shared_ptr<EnvOverrides> env_overrides = std::make_shared<EnvOverrides>();
  // Connect attempts of the device are taken one at a time, so every wrong try is counted.
  std::shared_ptr<std::mutex> pairing_lock = std::make_shared<std::mutex>();
  // Wrong codes per client, and the wait each client's answers owe (the node's, in its state).
  std::shared_ptr<sivo::mesh::PairingTries> pairing_tries = std::make_shared<sivo::mesh::PairingTries>();
  // Work another device hands this one: the next job number of the node's job table, and queueing
  // an operator job under a number taken so, run as `account` and naming where it came from
  // (`origin`). None: this device takes no hand-offs.
  std::function<uint64_t()> take_job_number = nullptr;
  std::function<void(uint64_t job_id, const std::string& task, int64_t account, const nlohmann::json& origin)>
      queue_handed_job = nullptr;
  // The node's job table as a hand-off to another device uses it; none: this device hands no work
  // on. `queue_here` enters a queued operator job of the account (and wakes the worker), its
  // number; `open_mirror` enters the running job that shows a peer's run here, with its first
  // event; `apply_events` appends events (and sets the status when one is given) under the
  // table's lock, false when the job is gone; `is_terminal` tells a final status word.
  struct HandoffJobs {
    std::function<uint64_t(const std::string& task, int64_t account)> queue_here;
    std::function<void(uint64_t job, const std::string& task, int64_t account, const db::SwarmEvent& first)>
        open_mirror;
    std::function<bool(uint64_t job, std::vector<db::SwarmEvent> events, std::optional<std::string> status)>
        apply_events;
    std::function<bool(std::string_view status)> is_terminal;
  };
  std::shared_ptr<const HandoffJobs> handoff_jobs = nullptr;
  // The node's quick tunnel, read for its URL when the device registers (the upkeep never starts
  // one); none: no tunnel.
  std::shared_ptr<sivo::mesh::TunnelState> tunnel = nullptr;
  // Same-account pairing offers per connecting address in the last minute.
  struct OfferWindows {
    std::mutex mutex;
    std::map<std::string, server::auth::SlidingWindow> by_address;
  };
  std::shared_ptr<OfferWindows> offer_windows = std::make_shared<OfferWindows>();
  // How long the fleet list waits for the discovery service's devices before it answers without them.
  std::chrono::milliseconds fleet_discovery_wait{2000};

  LayeredEnv effective_env() const { return LayeredEnv(*auth.env, *env_overrides); }

  server::auth::TokenKeys keys() const { return {database, jwt_secret, local_key, auth}; }
};

}  // namespace sivo::api::mesh_routes
