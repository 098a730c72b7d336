// The mesh status's view of one saved peer, asked at its address as a node answers, and the merge
// of several entries of one device.
#include "mesh/mesh_status.h"

#include <gtest/gtest.h>

#include "core/testing/stub_http_server.h"
#include "db/settings_store.h"
#include "db/testing/db_fixtures.h"

namespace sivo::mesh {
namespace {

using nlohmann::json;
using sivo::testing::StubConnection;
using sivo::testing::StubHttpServer;
using sivo::testing::StubRequest;

// A peer that names itself `id` and answers its detail routes, keeping the Authorization headers
// it was sent.
struct StandInPeer {
  explicit StandInPeer(std::string id)
      : server([this, id](const StubRequest& r, StubConnection& c) {
          {
            std::lock_guard lock(mutex);
            seen.push_back(r.target + " " + r.header("authorization"));
          }
          if (r.target == "/api/ping")
            return void(c.send_response(200, "application/json",
                                        json{{"device_id", id}, {"device_name", "Laptop"}}.dump()));
          if (r.target == "/api/gpu")
            return void(c.send_response(
                200, "application/json",
                R"({"gpus":[{"name":"RTX A","total_mb":8000},{"name":"RTX B","total_mb":4000}]})"));
          if (r.target == "/api/operator/status")
            return void(c.send_response(200, "application/json", R"({"status":"running"})"));
          if (r.target == "/api/mesh/power")
            return void(c.send_response(
                200, "application/json",
                R"({"power":{"has_battery":true,"battery_pct":37.6,"plugged":false,"busy_with_person":false,"hot":false}})"));
          c.send_response(404, "application/json", "{}");
        }) {}
  std::string base() const { return "http://127.0.0.1:" + std::to_string(server.port()); }
  std::mutex mutex;
  std::vector<std::string> seen;
  StubHttpServer server;
};

struct StatusFixture {
  db::testing::TwoAccountDb t;
  MeshPeerList peers{std::filesystem::path()};
  HttpClient client;
  MeshStatusInputs in{*t.db, peers, "dev-here", "Desk", {}};
};

PeerInfo saved(const std::string& id, const std::string& base) {
  PeerInfo p;
  p.device_id = id;
  p.name = "saved name";
  p.online = true;
  p.last_seen = base;
  return p;
}

TEST(MeshStatus, AnAnsweringPeerIsOnlineWithWhatItOffers) {
  StatusFixture f;
  StandInPeer peer("dev-laptop");
  ASSERT_TRUE(db::upsert_setting(*f.t.db, nullptr, kOwnerAccountId, "peer_endpoint_dev-laptop", peer.base()));
  ASSERT_TRUE(db::upsert_setting(*f.t.db, nullptr, kOwnerAccountId, "peer_token_dev-laptop", "tok"));
  const auto entry = probe_mesh_peer(f.client, f.in, saved("dev-laptop", peer.base()));
  ASSERT_TRUE(entry);
  EXPECT_EQ((*entry)["online"], true);
  EXPECT_EQ((*entry)["name"], "Laptop");
  EXPECT_EQ((*entry)["gpu_vram_mb"], 12000);
  EXPECT_EQ((*entry)["gpu_name"], "RTX A (+1 more)");
  EXPECT_EQ((*entry)["busy"], true);
  EXPECT_EQ((*entry)["battery_pct"], 38);
  EXPECT_EQ((*entry)["is_charging"], false);
  std::lock_guard lock(peer.mutex);
  EXPECT_NE(std::find(peer.seen.begin(), peer.seen.end(), "/api/mesh/power Bearer tok"), peer.seen.end());
}

TEST(MeshStatus, ThePeersTokenGoesOnlyWhereItWasPaired) {
  StatusFixture f;
  StandInPeer peer("dev-laptop");
  ASSERT_TRUE(db::upsert_setting(*f.t.db, nullptr, kOwnerAccountId, "peer_endpoint_dev-laptop",
                                 "http://10.1.2.3:18000"));
  ASSERT_TRUE(db::upsert_setting(*f.t.db, nullptr, kOwnerAccountId, "peer_token_dev-laptop", "tok"));
  // Seen at another address (a LAN announce, a discovery record): asked without the token.
  ASSERT_TRUE(probe_mesh_peer(f.client, f.in, saved("dev-laptop", peer.base())));
  std::lock_guard lock(peer.mutex);
  for (const std::string& request : peer.seen)
    EXPECT_EQ(request.find("Bearer"), std::string::npos) << request;
}

TEST(MeshStatus, ASilentPeerIsOfflineAndOneThatIsThisDeviceIsDropped) {
  StatusFixture f;
  uint16_t closed = 0;
  {
    StubHttpServer gone([](const StubRequest&, StubConnection&) {});
    closed = gone.port();
  }
  const auto offline =
      probe_mesh_peer(f.client, f.in, saved("dev-x", "http://127.0.0.1:" + std::to_string(closed)));
  ASSERT_TRUE(offline);
  EXPECT_EQ((*offline)["online"], false);
  StandInPeer self("dev-here");
  EXPECT_FALSE(probe_mesh_peer(f.client, f.in, saved("dev-old", self.base())));
}

TEST(MeshStatus, EntriesOfOneDeviceMergeIntoTheBestOne) {
  const std::vector<json> merged = merge_peer_entries({
      {{"device_id", "a"}, {"online", false}, {"last_seen", "http://10.0.0.2:18000"}},
      {{"device_id", "b"}, {"online", true}, {"last_seen", "http://10.0.0.3:18000"}},
      {{"device_id", "a"}, {"online", true}, {"last_seen", "http://10.0.0.9:18000"}},
      {{"device_id", "a"}, {"online", false}, {"last_seen", "http://10.0.0.4:18000"}},
      {{"name", "no id"}, {"online", false}},
  });
  ASSERT_EQ(merged.size(), 3u);
  EXPECT_EQ(merged[0]["last_seen"], "http://10.0.0.9:18000");  // the online one stays, in a's place
  EXPECT_EQ(merged[0]["status"], "online");
  EXPECT_EQ(merged[1]["device_id"], "b");
  EXPECT_EQ(merged[2]["status"], "offline");
}

}  // namespace
}  // namespace sivo::mesh
