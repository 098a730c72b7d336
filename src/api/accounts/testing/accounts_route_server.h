// Test helper: the accounts route family served over a real socket on a fresh node state (a real
// database file, a manual clock), with one call that sends a JSON body as the owner's machine (the
// local key) or with a bearer token and gives the status and the parsed answer.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "core/log.h"
#include "server/auth/testing/auth_fixtures.h"

namespace sivo::api::accounts::testing {

class AccountsRouteServer {
 public:
  server::auth::testing::AuthFixture f;
  log::Capture capture;  // quiet; also lets tests look for leaked secrets

  // Served on first use, so a test may set up the state (its environment) before the first request.
  server::testing::TestServer& server();

  // `token` absent: the owner's local key; empty: no credential at all.
  std::pair<int, nlohmann::json> call(const std::string& method, const std::string& path,
                                      const nlohmann::json& body = nullptr,
                                      std::optional<std::string> token = std::nullopt);

 private:
  std::optional<server::testing::TestServer> server_;
};

}  // namespace sivo::api::accounts::testing
