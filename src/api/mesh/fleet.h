// The picture of the user's machines the UI shows: every device this one knows with a live status
// and the kind of route that reaches it (`GET /api/fleet/nodes`), and the peers this machine's
// Tailscale client sees (`GET /api/mesh/tailscale`).
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string_view>

#include "api/mesh/mesh_deps.h"
#include "http/message.h"

namespace sivo::api::mesh_routes {

// "local" 0, "tailscale" 1, "tunnel" 2, "direct" 3, "lan" 4, "discovery" 5, anything else 6.
int source_rank(std::string_view word);
// Online before offline, then by route kind, then by name.
bool fleet_node_before(const nlohmann::json& a, const nlohmann::json& b);
// {"name", "online", "ips", "dns_name"} of one peer of the client's status; nothing without a host
// name or an address.
std::optional<nlohmann::json> tailscale_peer_entry(const nlohmann::json& peer);

http::Response fleet_nodes(http::Request& request, const MeshDeps& deps);
http::Response tailscale_peers(http::Request& request, const MeshDeps& deps);

}  // namespace sivo::api::mesh_routes
