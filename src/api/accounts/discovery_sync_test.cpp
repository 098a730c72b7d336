#include "api/accounts/discovery_sync.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>

#include "api/accounts/testing/stand_in_finder.h"
#include "core/env.h"
#include "core/log.h"
#include "core/testing/stub_http_server.h"
#include "db/settings_store.h"
#include "server/auth/subject_user.h"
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
      : server([this, stall](const sivo::testing::StubRequest&, sivo::testing::StubConnection& connection) {
          if (stall) {
            asked.set_value();
            connection.wait_release();
          }
          connection.send_response(200, "application/json", R"({"error":"unknown account"})");
        }) {}
  std::promise<void> asked;  // set when a stalled sign-in has reached the service
  sivo::testing::StubHttpServer server;
};

class DiscoverySyncTest : public ::testing::Test {
 protected:
  AuthFixture f;
  MapEnv env;
  std::atomic<http::BlockingPool*> pool_slot{nullptr};
  log::Capture capture;

  void SetUp() override { f.state->auth.env = &env; }
  std::shared_ptr<mesh::MeshPeerList> peers = std::make_shared<mesh::MeshPeerList>(f.dir.path());
  std::shared_ptr<EnvOverrides> overrides = std::make_shared<EnvOverrides>();

  AccountsDeps deps() {
    return {.database = f.state->database.get(),
            .auth = f.state->auth,
            .jwt_secret = f.state->jwt_secret,
            .local_key = f.state->local_key,
            .blocking_pool = pool_slot,
            .device_name = "Test Box",
            .device_id = "dev-1",
            .server_port = 18123,
            .canonical_port = 18123,
            .mesh_peers = peers,
            .env_overrides = overrides};
  }
  std::optional<std::string> device_setting(std::string_view key) {
    return db::read_setting_row(f.db(), kOwnerAccountId, key);
  }
  std::optional<std::string> account_token(const std::string& name) {
    const auto account = server::auth::resolve_subject_user_id(f.db(), name);
    if (!account) return std::nullopt;
    return db::read_setting_row(f.db(), *account, "discovery_token");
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
  // A run after a registration registers the account there and signs in once more.
  const auto requests = discovery.server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].target, "/login");
  EXPECT_EQ(requests[1].target, "/register");
  EXPECT_EQ(requests[2].target, "/login");
}

using accounts::testing::kFinderPassword;
using accounts::testing::StandInFinder;

// A sign-in on a device whose owner is named: the service's token goes to the account that signed
// in (not to the owner), the owner's name stays, the account's other devices with an endpoint become peers
// and this device registers its Tailscale address, which is stored as the public endpoint.
TEST_F(DiscoverySyncTest, ASignInStoresTheTokenMergesThePeersAndRegistersThisDevice) {
  StandInFinder finder;
  finder.accounts.insert("sam");
  env.set("SIVO_DISCOVERY_URL", finder.url());
  env.set("SIVO_TAILSCALE_HOST", "box.tail1.ts.net");
  ASSERT_TRUE(db::upsert_setting(f.db(), nullptr, kOwnerAccountId, "username", "alex"));

  start_discovery_account_sync(deps(), "sam", std::string(kFinderPassword), "", false);
  // The phone lists no endpoint, so the merged list that is counted leaves it out.
  EXPECT_TRUE(capture.contains("[Discovery] Login OK — 2 peers found"));
  EXPECT_EQ(account_token("sam"), "tok-sam");
  EXPECT_EQ(db::read_setting_row(f.db(), kOwnerAccountId, "discovery_token"), std::nullopt);
  EXPECT_EQ(device_setting("username"), "alex");
  EXPECT_EQ(device_setting("discovery_url"), finder.url());
  EXPECT_EQ(overrides->get("SIVO_DISCOVERY_URL"), finder.url());

  const auto saved = peers->peers();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].device_id, "laptop-7");
  EXPECT_EQ(saved[0].last_seen, "https://laptop.tail9.ts.net");

  ASSERT_EQ(finder.registered_devices.size(), 1u);
  EXPECT_EQ(finder.registered_devices[0]["device_id"], "dev-1");
  EXPECT_EQ(finder.registered_devices[0]["device_name"], "Test Box");
  EXPECT_EQ(device_setting("public_endpoint"), "http://box.tail1.ts.net:18123");
  EXPECT_EQ(device_setting("public_endpoint_source"), "tailscale");
  EXPECT_FALSE(capture.contains("tok-sam"));
  EXPECT_FALSE(capture.contains(kFinderPassword));
}

// What each run leaves behind, by whether the finder knows the account, whether the run follows a
// registration, whether the device's owner is named and whether the finder takes the device.
TEST_F(DiscoverySyncTest, EachOutcomeLeavesItsOwnTrace) {
  const struct Case {
    std::string name;
    bool known_at_finder;
    bool registering;
    bool owner_named;
    bool refuse_device;
    std::optional<std::string> token;     // the account's stored discovery token
    std::optional<std::string> username;  // the device-wide account name afterwards
    bool registered;                      // this device reached the finder's registry
    std::string_view line;
  } kCases[] = {
      {"known", true, false, true, false, "tok-robin", "alex", true, "[Discovery] Login OK — 2 peers found"},
      {"unknown", false, false, true, false, std::nullopt, "alex", false, kLoginFailed},
      {"unknown, registering", false, true, true, false, "tok-robin", "alex", true,
       "[Discovery] Login OK — 2 peers found"},
      // The run never names an unowned device's owner: only the sign-in itself may.
      {"unowned device", true, false, false, false, "tok-robin", std::nullopt, true,
       "[Discovery] Login OK — 2 peers found"},
      {"device refused", true, false, true, true, "tok-robin", "alex", false,
       "[Discovery] Device registration failed: discovery register failed: "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    server::auth::testing::AuthFixture fresh;
    MapEnv fresh_env;
    fresh.state->auth.env = &fresh_env;
    StandInFinder finder;
    if (c.known_at_finder) finder.accounts.insert("robin");
    finder.refuse_device_registration = c.refuse_device;
    fresh_env.set("SIVO_DISCOVERY_URL", finder.url());
    fresh_env.set("SIVO_TAILSCALE_HOST", "box.tail1.ts.net");
    if (c.owner_named) {
      ASSERT_TRUE(db::upsert_setting(fresh.db(), nullptr, kOwnerAccountId, "username", "alex"));
    }
    log::Capture lines;
    start_discovery_account_sync({.database = fresh.state->database.get(),
                                  .auth = fresh.state->auth,
                                  .jwt_secret = fresh.state->jwt_secret,
                                  .local_key = fresh.state->local_key,
                                  .blocking_pool = pool_slot,
                                  .device_id = "dev-1",
                                  .server_port = 18123},
                                 "robin", std::string(kFinderPassword), "robin@example.org", c.registering);
    EXPECT_TRUE(lines.contains(c.line));
    const auto account = server::auth::resolve_subject_user_id(fresh.db(), "robin");
    ASSERT_TRUE(account.has_value());
    EXPECT_EQ(db::read_setting_row(fresh.db(), *account, "discovery_token"), c.token);
    EXPECT_EQ(db::read_setting_row(fresh.db(), kOwnerAccountId, "username"), c.username);
    EXPECT_EQ(finder.registered_devices.size(), c.registered ? 1u : 0u);
    // This device's endpoint is found once signed in, whether the finder then takes it or not.
    EXPECT_EQ(db::read_setting_row(fresh.db(), kOwnerAccountId, "public_endpoint").has_value(),
              c.token.has_value());
    EXPECT_EQ(finder.accounts.contains("robin"), c.known_at_finder || c.registering);
  }
}

}  // namespace
}  // namespace sivo::api::accounts
