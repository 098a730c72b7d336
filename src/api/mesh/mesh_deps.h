// What the mesh route family uses of its node: the database, this device's id, name and bound
// port, the token keys, the saved peer list and the peers' sync state, the outbound client and the
// blocking pool.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/http_client.h"
#include "db/database.h"
#include "http/blocking_pool.h"
#include "mesh/mesh_sync_state.h"
#include "mesh/peer_list.h"
#include "server/auth/auth_state.h"
#include "server/auth/token_checks.h"
#include "server/guarded.h"
#include "server/presence.h"

namespace sivo::api::mesh {

struct MeshDeps {
  db::Database* database = nullptr;
  std::string device_id;
  std::string device_name;
  uint16_t server_port = 0;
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
  // Connect attempts of the device are taken one at a time, so every wrong try is counted.
  std::shared_ptr<std::mutex> pairing_lock = std::make_shared<std::mutex>();

  server::auth::TokenKeys keys() const { return {database, jwt_secret, local_key, auth}; }
};

}  // namespace sivo::api::mesh
