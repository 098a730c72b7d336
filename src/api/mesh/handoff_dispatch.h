// Operator work placed on the person's best-suited device: `POST /api/mesh/handoff/dispatch` picks
// a device by power and load (waking a sleeping one that can be woken), writes down what it is
// about to do before any network call, hands the work over once and follows the peer's job into a
// local mirror job; `POST /api/mesh/handoff/fanout` spreads independent pieces over this device and
// up to four awake helpers. The follower and its resume after a restart live here too.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "api/mesh/mesh_deps.h"
#include "mesh/power_report.h"
#include "server/route_table.h"

namespace sivo::api::mesh_routes {

// This device's power report: what its client last told of its power, the GPU's use (or a running
// job) and the wake address. Blocking (nvidia-smi, at most 3 s).
sivo::mesh::PowerReport own_power(const MeshDeps& deps);

// A peer's job this device follows into its mirror job.
struct FollowTarget {
  std::string request_id;
  uint64_t local_job = 0;
  std::string peer_device_id;
  std::string base_url;
  std::string token;
  std::string peer_name;
  int64_t remote_job = 0;
  int64_t cursor = 0;
};

// Reads the peer's job event feed into the mirror job until the remote run ends and is read, the
// peer has been out of reach for SIVO_HANDOFF_FOLLOW_GIVE_UP_SECS, or the mirror job is gone. An
// answer of 401 makes it read the peer's entry afresh (a new pairing gives a new token).
boost::asio::awaitable<void> follow_remote_job(std::shared_ptr<const MeshDeps> deps, FollowTarget target);

// Once after a start (SIVO_HANDOFF_RESUME_DELAY_SECS later): every hand-off still followed when the
// node stopped is followed again from its cursor, or given up as unresolved when its peer or its
// mirror job is gone.
boost::asio::awaitable<void> resume_followed_handoffs(std::shared_ptr<const MeshDeps> deps);

server::RouteTable handoff_dispatch_routes(std::shared_ptr<const MeshDeps> deps);

}  // namespace sivo::api::mesh_routes
