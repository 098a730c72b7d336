// The order of the fleet's nodes, which Tailscale peers are shown, and the devices the discovery
// service adds to the list.
#include "api/mesh/fleet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>

#include "api/mesh/mesh_deps.h"
#include "core/env.h"
#include "core/testing/stub_http_server.h"
#include "db/settings_store.h"
#include "server/auth/testing/auth_fixtures.h"

namespace sivo::api::mesh_routes {
namespace {

using nlohmann::json;

TEST(Fleet, OnlineNodesComeFirstThenByRouteThenByName) {
  std::vector<json> nodes = {
      {{"name", "b-lan"}, {"status", "online"}, {"preferred_source", "lan"}},
      {{"name", "a-off"}, {"status", "offline"}, {"preferred_source", "tailscale"}},
      {{"name", "z-ts"}, {"status", "online"}, {"preferred_source", "tailscale"}},
      {{"name", "here"}, {"status", "online"}, {"preferred_source", "local"}},
      {{"name", "a-lan"}, {"status", "online"}, {"preferred_source", "lan"}},
      {{"name", "nothing"}, {"preferred_source", "lan"}},
  };
  std::stable_sort(nodes.begin(), nodes.end(), fleet_node_before);
  std::vector<std::string> order;
  for (const json& n : nodes) order.push_back(n["name"]);
  EXPECT_EQ(order, (std::vector<std::string>{"here", "z-ts", "a-lan", "b-lan", "a-off", "nothing"}));
  EXPECT_EQ(source_rank("discovery"), 5);
  EXPECT_EQ(source_rank("other"), 6);
}

TEST(Fleet, ATailscalePeerNeedsAHostNameAndAnAddress) {
  const auto peer = tailscale_peer_entry(json::parse(
      R"({"HostName":"desk","Online":true,"TailscaleIPs":["100.64.0.2",7,"fd7a::2"],"DNSName":"desk.ts.net."})"));
  ASSERT_TRUE(peer);
  EXPECT_EQ((*peer)["ips"], json::array({"100.64.0.2", "fd7a::2"}));
  EXPECT_EQ((*peer)["online"], true);
  EXPECT_FALSE(tailscale_peer_entry(json::parse(R"({"HostName":"desk","TailscaleIPs":[]})")));
  EXPECT_FALSE(tailscale_peer_entry(json::parse(R"({"HostName":"","TailscaleIPs":["100.64.0.2"]})")));
  const auto quiet = tailscale_peer_entry(json::parse(R"({"HostName":"box","TailscaleIPs":["100.64.0.3"]})"));
  ASSERT_TRUE(quiet);
  EXPECT_EQ((*quiet)["online"], false);
  EXPECT_EQ((*quiet)["dns_name"], "");
}

// The discovery service's devices join the list under the asking account's token, and a service
// that has not answered within the wait is left out rather than holding the list.
TEST(Fleet, DiscoveredDevicesComeWithTheAccountsTokenAndASlowServiceIsLeftOut) {
  server::auth::testing::AuthFixture f;
  std::mutex held;
  std::condition_variable released;
  bool hang = false, open = false;
  std::vector<std::string> tokens;
  sivo::testing::StubHttpServer finder([&](const sivo::testing::StubRequest& request,
                                           sivo::testing::StubConnection& c) {
    std::unique_lock lock(held);
    tokens.push_back(request.header("authorization"));
    if (hang) released.wait(lock, [&] { return open; });
    c.send_response(200, "application/json",
                    R"({"devices":[{"device_id":"dev-far","device_name":"Far","endpoint":"http://10.9.0.4:8765"}]})");
  });
  static MapEnv env;  // read by a lookup that may outlive the test
  env.set("SIVO_DISCOVERY_URL", finder.url());
  f.state->auth.env = &env;
  ASSERT_TRUE(db::upsert_setting(f.db(), nullptr, 1, "username", "alex").has_value());
  ASSERT_TRUE(db::upsert_setting(f.db(), nullptr, 1, "discovery_token", "owners-token").has_value());
  ASSERT_TRUE(db::upsert_setting(f.db(), nullptr, 2, "discovery_token", "sams-token").has_value());
  MeshDeps deps{.database = f.state->database.get(),
                .device_id = "dev-1",
                .device_name = "Test Box",
                .server_port = 8765,
                .auth = f.state->auth,
                .jwt_secret = f.state->jwt_secret,
                .local_key = f.state->local_key,
                .blocking_pool = f.state->blocking_pool,
                .mesh_peers = std::make_shared<sivo::mesh::MeshPeerList>(std::filesystem::path()),
                .http_client = std::make_shared<HttpClient>()};
  const auto ids = [&](int64_t account) {
    http::Request request;
    request.context.account_id = account;
    std::vector<std::string> out;
    const json answer = json::parse(fleet_nodes(request, deps).body);
    for (const json& n : answer["nodes"]) out.push_back(n["id"]);
    return out;
  };
  EXPECT_EQ(ids(2), (std::vector<std::string>{"dev-1", "dev-far"}));
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(tokens[0], "Bearer sams-token");

  // A fresh peer list: the lookup may have saved the far device's route, which is never probed here.
  deps.mesh_peers = std::make_shared<sivo::mesh::MeshPeerList>(std::filesystem::path());
  deps.fleet_discovery_wait = std::chrono::milliseconds(100);
  {
    std::lock_guard lock(held);
    hang = true;
  }
  EXPECT_EQ(ids(1), std::vector<std::string>{"dev-1"}) << "the slow service's device is left out";
  {
    std::lock_guard lock(held);
    open = true;
  }
  released.notify_all();
  f.state->auth.env = &ProcessEnv::instance();
}

}  // namespace
}  // namespace sivo::api::mesh_routes
