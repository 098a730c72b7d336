// What the accounts route family uses of its node: the database, the auth values (limiters, clock,
// environment), the token-signing secret, the owner's local key, the blocking pool and the key
// vault.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/env_overrides.h"
#include "core/http_client.h"
#include "db/database.h"
#include "http/blocking_pool.h"
#include "mesh/mesh_sync_state.h"
#include "mesh/peer_list.h"
#include "mesh/tunnel.h"
#include "providers/provider_key_vault.h"
#include "server/auth/auth_state.h"
#include "server/auth/token_checks.h"

namespace sivo::api::accounts {

struct AccountsDeps {
  db::Database* database;
  server::auth::AuthState& auth;
  const std::string& jwt_secret;
  const std::string& local_key;
  // The runtime's pool for the handlers' blocking work (SQLite, Argon2, the discovery sync); empty
  // where the node is served without a runtime.
  const std::atomic<http::BlockingPool*>& blocking_pool;
  // The outbound client and the loopback port of the local discovery finder (relay routes).
  std::shared_ptr<HttpClient> http_client = nullptr;
  uint16_t finder_port = 8500;
  // This device's display name (the device list leaves it out).
  std::string device_name = {};
  // This device's id, the port the server is bound to and the installation's own port, and the
  // public endpoint known at start.
  std::string device_id = {};
  uint16_t server_port = 0;
  uint16_t canonical_port = 0;
  std::optional<std::string> public_endpoint = std::nullopt;
  // This device's GPUs as its discovery registration lists them, {"name", "vram_mb"} each; absent:
  // none. Blocking.
  std::function<nlohmann::json()> gpus = nullptr;
  // The node's saved mesh peer list (the discovery set-up fills it), made with the family's
  // dependencies, and the environment values the node sets while it runs (SIVO_DISCOVERY_URL,
  // pinned at start and stored by the discovery set-up), the node's own set.
  std::shared_ptr<mesh::MeshPeerList> mesh_peers =
      std::make_shared<mesh::MeshPeerList>(std::filesystem::path());
  std::shared_ptr<EnvOverrides> env_overrides = std::make_shared<EnvOverrides>();
  // The node's mesh state: where this device's preferred public endpoint is kept.
  std::shared_ptr<mesh::MeshSyncState> mesh_sync = std::make_shared<mesh::MeshSyncState>();
  // The node's quick tunnel and the port of its origin listener (0: none), which the tunnel
  // routes start and stop and the public-endpoint search reads; none where the node has no tunnel.
  std::shared_ptr<mesh::TunnelState> tunnel = nullptr;
  const std::atomic<uint16_t>* tunnel_origin_port = nullptr;
  // The node's key vault, which seals the secrets these routes store (the domain record's tunnel
  // token); empty where the node has none, and then no such secret is stored.
  std::function<Result<::sivo::providers::ProviderKeyVault>()> open_vault = nullptr;
  // The device's active chat model as the chat would resolve it now, without storing a choice (a
  // sign-in chooses nothing for the device); absent: the stored choice as it stands. Blocking.
  std::function<std::string()> active_model = nullptr;
  // The environment as the node sees it: run-time values over the auth state's environment.
  LayeredEnv effective_env() const { return LayeredEnv(*auth.env, *env_overrides); }
  uint16_t origin_port() const { return tunnel_origin_port ? tunnel_origin_port->load() : 0; }
  server::auth::TokenKeys keys() const { return {database, jwt_secret, local_key, auth}; }
};

}  // namespace sivo::api::accounts
