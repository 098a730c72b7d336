// The client side of the discovery service (an address book of an account's devices) beyond the
// sign-in of account_import.h: registering an account, registering this device's endpoint and
// looking up the account's other devices. Every call goes to the address in SIVO_DISCOVERY_URL as
// the node sees it (set at start or by the discovery set-up), with a 6-second limit per request.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.h"
#include "core/http_client.h"
#include "core/result.h"
#include "db/database.h"
#include "mesh/discovery_address.h"
#include "mesh/peer_list.h"
#include "mesh/tunnel.h"

namespace sivo::api::accounts {

using mesh::normalize_discovery_url;
// SIVO_DISCOVERY_URL normalised; empty when unset, blank or refused.
std::vector<std::string> discovery_env_urls(const Env& env);

// Tries /register, /signup, /auth/register and /api/register at each address, POSTing
// {"email", "password", "username"}: a 2xx answer, or one that says the account "already exists"
// or is "already registered", succeeds; 404 and 405 move on to the next path, as does any other
// answer (noted); an address that does not answer its first path is left. The distinct failures
// are joined with " | ".
Status register_discovery_account(HttpClient& client, const std::vector<std::string>& urls,
                                  const std::string& username, const std::string& password,
                                  const std::string& email);

struct DeviceRegistration {
  std::string token;
  std::string device_id;
  std::string device_name;
  uint16_t port = 0;
  // The installation's own port: a copy serving on another port never registers.
  uint16_t canonical_port = 0;
  // The endpoint chosen for the device (ensure_public_endpoint); a loopback one counts as none.
  std::optional<std::string> endpoint;
  // This machine's Tailscale address for the port, when it has one.
  std::optional<std::string> tailscale;
  // This device's GPUs, {"name", "vram_mb"} each.
  nlohmann::json gpus = nlohmann::json::array();
  // Where the device asks for its public address when no endpoint was chosen (a GET answered with
  // the caller's address as plain text; SIVO_PUBLIC_IP_URL); none: the device does not ask.
  std::optional<std::string> public_ip_url;
};
// SIVO_PUBLIC_IP_URL trimmed; none when unset or blank.
std::optional<std::string> public_ip_echo_url(const Env& env);

// What the device tells the discovery service of itself beside its endpoint: "gpus", "port",
// "version", "endpoint", "endpoint_source", "tailscale_endpoint" and "endpoint_candidates" (the
// Tailscale address, a quick-tunnel endpoint that was chosen, and the endpoint, each once, with its
// kind as "source" and that kind's rank as "priority").
nlohmann::json registration_capabilities(const DeviceRegistration& device, const std::string& endpoint);
// Registers the device with the token as bearer: {"device_id", "device_name", "endpoint",
// "capabilities" (the object above as JSON text)} POSTed at each address to /device, then
// /devices/register, then /register_device while the answer is 404 (a 405 is asked again with
// PUT). The endpoint is the chosen one, else this machine's address as the echo service says with
// the port. The registered endpoint, or the failure: a copy on another port than the
// installation's, no endpoint to register, or "discovery register failed: " and the distinct
// failures joined with " | ".
Result<std::string> register_device_with_discovery(HttpClient& client, const std::vector<std::string>& urls,
                                                   const DeviceRegistration& device);

// GET /lookup/<account name> with the token as bearer; the first 2xx JSON answer that does not say
// "ok": false gives its device records (those without an endpoint dropped), merged. Otherwise
// "discovery lookup failed: " and what each address answered (a refused token named as such),
// joined with " | ". The endpoints of folded records are recorded as routes in `routes` when one is
// given.
Result<nlohmann::json> lookup_discovery_devices(HttpClient& client, const std::vector<std::string>& urls,
                                                const std::string& username, const std::string& token,
                                                mesh::MeshPeerList* routes = nullptr);

// This machine's Tailscale address for the port (SIVO_TAILSCALE_URL, else SIVO_TAILSCALE_HOST with
// the port, else what the Tailscale client says, asked at most once a minute per port); nothing
// otherwise. Blocking.
std::optional<std::string> tailscale_endpoint(const Env& env, uint16_t port);

// What the public-endpoint search may do with the node's quick tunnel.
struct PublicTunnel {
  mesh::TunnelState* tunnel = nullptr;  // none: the tunnel is neither read nor started
  uint16_t origin_port = 0;             // the tunnel origin listener's port (0: none, no start)
  // Whether the search may start a tunnel when none runs (`tunnel_start_allowed`).
  bool may_start = false;
};

// Whether this node may open a quick tunnel by itself: the owner chose the tunnel as the way in
// (the owner's domain method "cloudflare") and an account password exists, so the node is never
// put on the internet without a real login.
bool tunnel_start_allowed(db::Database& db);
// Whether the device's account (the setting `username`, else "owner") has a password.
bool account_password_exists(db::Database& db);

// This device's public endpoint for registering the device: the Tailscale address (recorded
// device-wide as `tailscale_endpoint` and `public_endpoint`, source "tailscale"), else the running
// quick tunnel's URL, else, when `tunnel.may_start`, the URL of a tunnel started now (blocking;
// either recorded as `tunnel_endpoint` and `public_endpoint`, source "tunnel"), else the saved
// `public_endpoint`, else the one known at start.
std::optional<std::string> ensure_public_endpoint(db::Database& db,
                                                  const std::optional<std::string>& tailscale,
                                                  const std::optional<std::string>& known_at_start,
                                                  const PublicTunnel& tunnel = {});

// The device-wide account name is written only on a device that has none: a discovery account
// never renames the owner of an owned device. True when it was written.
bool name_unnamed_device(db::Database& db, const std::string& username);

}  // namespace sivo::api::accounts
