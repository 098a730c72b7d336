#include "api/accounts/discovery_sync.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>

#include "core/env.h"
#include "core/log.h"
#include "core/testing/stub_http_server.h"
#include "server/auth/testing/auth_fixtures.h"

namespace sivo::api::accounts {
namespace {

using server::auth::testing::AuthFixture;

constexpr std::string_view kNotConfigured =
    "[Discovery] No discovery URL configured; skipping account device sync.";
constexpr std::string_view kLoginFailed = "[Discovery] Login failed (non-fatal): ";

// A discovery service that refuses every sign-in; `stall` holds each answer until release().
struct RefusingDiscovery {
  explicit RefusingDiscovery(bool stall)
      : server([this, stall](const testing::StubRequest&, testing::StubConnection& connection) {
          if (stall) {
            asked.set_value();
            connection.wait_release();
          }
          connection.send_response(200, "application/json", R"({"error":"unknown account"})");
        }) {}
  std::promise<void> asked;  // set when a stalled sign-in has reached the service
  testing::StubHttpServer server;
};

class DiscoverySyncTest : public ::testing::Test {
 protected:
  AuthFixture f;
  MapEnv env;
  std::atomic<http::BlockingPool*> pool_slot{nullptr};
  log::Capture capture;

  void SetUp() override { f.state->auth.env = &env; }
  AccountsDeps deps() {
    return {.database = f.state->database.get(),
            .auth = f.state->auth,
            .jwt_secret = f.state->jwt_secret,
            .local_key = f.state->local_key,
            .blocking_pool = pool_slot};
  }
};

TEST_F(DiscoverySyncTest, WithoutAnAddressOnlySaysSo) {
  start_discovery_account_sync(deps(), "sam", "pw-1", "", false);
  EXPECT_TRUE(capture.contains(kNotConfigured));
  EXPECT_FALSE(capture.contains(kLoginFailed));
}

// The sign-in at the discovery service is a job of the node's pool: the caller does not wait for
// it, and the pool's end waits for it to finish.
TEST_F(DiscoverySyncTest, RunsOnThePoolWhichJoinsIt) {
  RefusingDiscovery discovery(/*stall=*/true);
  env.set("SIVO_DISCOVERY_URL", discovery.server.url());
  auto pool = std::make_unique<http::BlockingPool>("sivo-test-sync", 1 << 20, 2, http::PanicReporter{});
  pool_slot = pool.get();

  start_discovery_account_sync(deps(), "sam", "pw-1", "sam@example.org", false);
  ASSERT_EQ(discovery.asked.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_FALSE(capture.contains(kLoginFailed)) << "the caller waited for the discovery service";

  discovery.server.release();
  pool_slot = nullptr;
  pool.reset();
  EXPECT_TRUE(capture.contains(std::string(kLoginFailed) +
                               "discovery login failed: " + discovery.server.url() + ": unknown account"));
  const auto requests = discovery.server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/login");
  EXPECT_EQ(nlohmann::json::parse(requests[0].body),
            (nlohmann::json{{"password", "pw-1"}, {"username", "sam"}}));
}

// A node served without a runtime has no pool: the sign-in is over when the call returns.
TEST_F(DiscoverySyncTest, WithoutAPoolRunsBeforeReturning) {
  RefusingDiscovery discovery(/*stall=*/false);
  env.set("SIVO_DISCOVERY_URL", discovery.server.url());
  start_discovery_account_sync(deps(), "kim", "pw-2", "", true);
  EXPECT_TRUE(capture.contains(kLoginFailed));
  EXPECT_EQ(discovery.server.request_count(), 1u);
}

}  // namespace
}  // namespace sivo::api::accounts
