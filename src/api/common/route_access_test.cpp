#include "api/common/route_access.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "db/settings_store.h"
#include "server/auth/testing/auth_fixtures.h"
#include "server/auth/token_issue.h"

namespace sivo::api::common {
namespace {

using server::auth::testing::AuthFixture;
using server::auth::testing::kTestLocalKey;
using server::auth::testing::kTestSecret;

// The model routes decide with the server's own checks: who is the owner, and who may use the
// routes that any signed-in device may use.
TEST(ModelRouteAccess, OwnerAndSignedInChecksFollowTheServer) {
  AuthFixture f;
  ASSERT_TRUE(db::upsert_setting(f.db(), nullptr, 1, "username", "Alex").has_value());
  auto token = [&](std::string_view subject, std::string_view audience) {
    return server::auth::issue_device_grant_token(f.db(), nullptr, kTestSecret,
                                                  {subject, "", audience, "test"}, f.now());
  };
  const std::string owner_app = token("Alex", "app");
  const std::string owner_peer = token("Alex", "peer");
  const std::string member = token("kim", "app");

  struct Case {
    const char* name;
    const char* peer;
    std::vector<std::pair<std::string, std::string>> headers;
    bool owner;
    bool signed_in;
  } cases[] = {
      {"loopback alone", "127.0.0.1", {}, false, false},
      {"loopback proxy header", "127.0.0.1", {{"x-real-ip", "127.0.0.1"}}, false, false},
      {"local key", "127.0.0.1", {{"x-sivo-local-key", std::string(kTestLocalKey)}}, true, true},
      {"local key through a proxy",
       "127.0.0.1",
       {{"x-sivo-local-key", std::string(kTestLocalKey)}, {"x-forwarded-for", "203.0.113.9"}},
       false,
       false},
      {"mapped loopback",
       "::ffff:127.0.0.1",
       {{"x-sivo-local-key", std::string(kTestLocalKey)}},
       false,
       false},
      {"owner token from the LAN", "192.168.1.30", {{"authorization", "Bearer " + owner_app}}, true, true},
      // A peer token counts only on the routes that admit peers; the model routes do not.
      {"peer token of the owner", "192.168.1.30", {{"authorization", "Bearer " + owner_peer}}, false, false},
      {"member token", "127.0.0.1", {{"authorization", "Bearer " + member}}, false, true},
      {"forged token", "127.0.0.1", {{"authorization", "Bearer " + owner_app + "x"}}, false, false},
  };
  for (const auto& c : cases) {
    http::Request request;
    request.peer = {c.peer, 50000};
    for (const auto& [name, value] : c.headers) request.headers.add(name, value);
    EXPECT_EQ(owner_request(*f.state, request), c.owner) << c.name;
    const auto refusal = local_host_or_auth(*f.state, request);
    EXPECT_EQ(!refusal.has_value(), c.signed_in) << c.name;
    if (refusal) {
      EXPECT_EQ(*refusal,
                (nlohmann::json{{"error", "Authentication required. Use /auth/login first."}, {"ok", false}}))
          << c.name;
    }
  }
}

}  // namespace
}  // namespace sivo::api::common
