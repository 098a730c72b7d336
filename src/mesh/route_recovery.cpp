#include "mesh/route_recovery.h"

#include <nlohmann/json.hpp>

#include "mesh/endpoints.h"
#include "mesh/mesh_status.h"

namespace sivo::mesh {

std::optional<std::string> find_answering_route(HttpClient& client, const std::string& device_id,
                                                const std::string& current,
                                                const std::vector<std::string>& candidates) {
  const std::string here = normalize_server_base_url(current);
  for (const std::string& candidate : candidates) {
    const std::string base = normalize_server_base_url(candidate);
    if (base == here) continue;
    const auto identity = fetch_peer_identity(client, base, std::chrono::seconds(4));
    if (!identity || !identity->is_object()) continue;
    // The token follows only where the device names itself: another device, or something that
    // says nothing of who it is, may hold an address the device once had.
    auto it = identity->find("device_id");
    if (it == identity->end() || !it->is_string() || it->get<std::string>() != device_id) continue;
    return base;
  }
  return std::nullopt;
}

}  // namespace sivo::mesh
