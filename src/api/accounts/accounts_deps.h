// What the accounts route family uses of its node: the database, the auth values (limiters, clock,
// environment), the token-signing secret, the owner's local key and the blocking pool.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "core/http_client.h"
#include "db/database.h"
#include "http/blocking_pool.h"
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
  server::auth::TokenKeys keys() const { return {database, jwt_secret, local_key, auth}; }
};

}  // namespace sivo::api::accounts
