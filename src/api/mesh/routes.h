// The mesh route family: pairing by code (generate, connect, and the hand-over of this device's
// token once the code holder has accepted), the mesh status and device list, and taking a
// pairing back (which needs the account's password).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <nlohmann/json.hpp>

#include "api/mesh/mesh_deps.h"
#include "server/route_table.h"

namespace sivo::api::mesh_routes {

// The account's devices as clients are shown them, at once: the kept mesh status document, or
// before the first one is built the saved peers not asked yet; a missing document or one older
// than 20 s starts a refresh in the background (one at a time). With "snapshot_age_ms" and
// "refreshing".
boost::asio::awaitable<nlohmann::json> mesh_device_list(std::shared_ptr<const MeshDeps> deps);

server::RouteTable routes(MeshDeps deps);

}  // namespace sivo::api::mesh_routes
