#include "api/mesh/discovery_upkeep.h"

#include "api/accounts/account_import.h"
#include "api/accounts/discovery_client.h"
#include "api/accounts/password_keys.h"
#include "core/log.h"
#include "core/text.h"
#include "db/settings_store.h"
#include "mesh/peer_list.h"

namespace sivo::api::mesh_routes {
namespace {

std::string owner_setting(const MeshDeps& deps, const char* key) {
  return std::string(text::trim(db::get_setting(*deps.database, nullptr, kOwnerAccountId, key).value_or("")));
}

}  // namespace

int64_t discovery_backoff_seconds(uint32_t failures) {
  switch (failures) {
    case 0:
      return 0;
    case 1:
      return 30;
    case 2:
      return 60;
    case 3:
      return 300;
    case 4:
      return 900;
    default:
      return 3600;
  }
}

bool DiscoveryBackoff::record_failure(const std::string& error, int64_t now) {
  const bool log_it = failures == 0 || error != last_logged_failure;
  if (log_it) last_logged_failure = error;
  ++failures;
  last_failure = error;
  next_attempt = now + discovery_backoff_seconds(failures);
  return log_it;
}

bool is_token_refusal(const std::string& error) {
  const std::string lowered = text::ascii_lower(error);
  return error.find("401") != std::string::npos || lowered.find("unauthorized") != std::string::npos ||
         lowered.find("invalid or expired") != std::string::npos;
}

UpkeepStep keep_device_registered(const MeshDeps& deps, DiscoveryBackoff& backoff, int64_t now) {
  const std::string token = owner_setting(deps, "discovery_token");
  if (token.empty()) return UpkeepStep::no_token;
  if (!backoff.due(now)) return UpkeepStep::go_on;
  const auto env = deps.effective_env();
  const std::vector<std::string> urls = accounts::discovery_env_urls(env);
  std::string device_id = owner_setting(deps, "device_id");
  if (device_id.empty()) device_id = deps.device_id;
  std::string device_name = owner_setting(deps, "device_name");
  if (device_name.empty()) device_name = deps.device_name;
  accounts::DeviceRegistration device{.token = token,
                                      .device_id = device_id,
                                      .device_name = device_name,
                                      .port = deps.server_port,
                                      .canonical_port = deps.canonical_port};
  device.tailscale = accounts::tailscale_endpoint(env, deps.server_port);
  device.endpoint = accounts::ensure_public_endpoint(*deps.database, device.tailscale, deps.public_endpoint,
                                                     {.tunnel = deps.tunnel.get()});
  if (deps.gpus) device.gpus = deps.gpus();
  device.public_ip_url = accounts::public_ip_echo_url(env);
  auto registered = accounts::register_device_with_discovery(*deps.http_client, urls, device);
  if (registered) {
    (void)db::upsert_setting(*deps.database, nullptr, kOwnerAccountId, "public_endpoint", *registered);
    deps.mesh_sync->set_preferred_endpoint(*registered);
    if (backoff.failures > 0) log::out("[Discovery] Registration recovered");
    backoff.reset();
    return UpkeepStep::go_on;
  }
  const std::string error = registered.error().message;
  if (is_token_refusal(error)) {
    const std::string username = owner_setting(deps, "username");
    // A stored hash is never sent: only a password held as typed can renew the token.
    const std::string password =
        username.empty() ? std::string() : accounts::stored_password(*deps.database, username).value_or("");
    if (!username.empty() && !text::trim(password).empty() && !password.starts_with("$argon2")) {
      auto signed_in = accounts::discovery_login_with(*deps.http_client, urls, username, password);
      if (signed_in) {
        (void)db::upsert_setting(*deps.database, nullptr, kOwnerAccountId, "discovery_token",
                                 signed_in->discovery_token);
        if (deps.mesh_peers)
          sivo::mesh::upsert_discovered_peers(*deps.mesh_peers, signed_in->devices, device_id);
        log::out("[Discovery] Token refreshed — will retry registration on next cycle");
        backoff.reset();
        return UpkeepStep::token_refreshed;
      }
      log::out("[Discovery] Token refresh failed: " + signed_in.error().message);
    }
  }
  if (backoff.record_failure(error, now)) log::out("[Discovery] Ping failed: " + error);
  return UpkeepStep::go_on;
}

}  // namespace sivo::api::mesh_routes
