#include "mesh/route_recovery.h"

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "http/tls_identity.h"
#include "mesh/endpoints.h"
#include "mesh/mesh_status.h"
#include "mesh/peer_client.h"

namespace sivo::mesh {
namespace {

constexpr auto kProbeLimit = std::chrono::seconds(4);
constexpr auto kProbeConnectLimit = std::chrono::milliseconds(1500);

// The identity the candidate's HTTPS port answers with while it shows the key `pin`; nothing when
// it shows another key, speaks no TLS or does not answer.
std::optional<nlohmann::json> pinned_identity(HttpClient& client, const std::string& base, const std::string& pin) {
  HttpRequest probe = peer_request(client, https_base(base), "", "GET", "/api/ping", kProbeLimit);
  probe.connect_timeout = kProbeConnectLimit;
  probe.pinned_key = pin;
  auto reply = client.fetch(std::move(probe));
  if (!reply || reply->head.status < 200 || reply->head.status > 299) return std::nullopt;
  auto parsed = parse_json(reply->body);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace

std::optional<std::string> find_answering_route(HttpClient& client, const std::string& device_id,
                                                const std::string& current,
                                                const std::vector<std::string>& candidates,
                                                std::string_view node_id) {
  std::string pin;
  if (!node_id.empty()) {
    auto made = http::node_id_key_pin(node_id);
    if (!made) return std::nullopt;
    pin = std::move(*made);
  }
  const std::string here = normalize_server_base_url(current);
  for (const std::string& candidate : candidates) {
    const std::string base = normalize_server_base_url(candidate);
    if (base == here) continue;
    const auto identity =
        pin.empty() ? fetch_peer_identity(client, base, kProbeLimit) : pinned_identity(client, base, pin);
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
