// Looking for a paired device at its other recorded addresses: another device's answer, and one
// that says nothing of who it is, are passed over, the device's own is taken, the current address
// is never asked again, and the addresses come only from the account's own pairings.
#include "mesh/route_recovery.h"

#include <gtest/gtest.h>

#include <memory>

#include "core/testing/stub_http_server.h"
#include "core/testing/temp_dir.h"
#include "db/database.h"
#include "db/stores/peer_links.h"
#include "http/testing/loopback_test_server.h"
#include "mesh/node_tls.h"
#include "mesh/peer_list.h"

namespace sivo::mesh {
namespace {

using sivo::testing::StubConnection;
using sivo::testing::StubHttpServer;
using sivo::testing::StubRequest;

std::unique_ptr<StubHttpServer> answering(std::string body) {
  return std::make_unique<StubHttpServer>(
      [body](const StubRequest&, StubConnection& c) { c.send_response(200, "application/json", body); });
}

std::string at(const std::unique_ptr<StubHttpServer>& s) {
  return "http://127.0.0.1:" + std::to_string(s->port());
}

TEST(RouteRecovery, TheFirstAddressWhereTheDeviceNamesItselfIsTaken) {
  auto other = answering(R"({"device_id":"dev-other"})");
  auto itself = answering(R"({"device_id":"dev-desk","device_name":"Desk"})");
  auto silent_about_itself = answering("not json");
  HttpClient client;
  // The current address is skipped even though the device answers there.
  EXPECT_EQ(find_answering_route(client, "dev-desk", at(itself), {at(itself) + "/"}), std::nullopt);
  EXPECT_EQ(find_answering_route(client, "dev-desk", "http://10.0.0.9:18000", {at(other), at(itself)}),
            at(itself));
  EXPECT_EQ(
      find_answering_route(client, "dev-desk", "http://10.0.0.9:18000", {at(other), at(silent_about_itself)}),
      std::nullopt)
      << "an answer that does not name the device is no proof of it";
  EXPECT_EQ(find_answering_route(client, "dev-desk", "http://10.0.0.9:18000", {at(other)}), std::nullopt);
  // Nobody listening: nothing.
  const std::string closed = at(other);
  other.reset();
  EXPECT_EQ(find_answering_route(client, "dev-desk", "http://10.0.0.9:18000", {closed}), std::nullopt);
  for (const auto& seen : itself->requests())
    EXPECT_EQ(seen.header("authorization"), "") << "probes carry no token";
}

// A node's listener with its own key that names itself `device_id` on its ping.
struct KeyedNode {
  KeyedNode(const std::filesystem::path& folder, const std::string& device_id) {
    auto made = start_node_tls(folder, device_id);
    EXPECT_TRUE(made) << (made ? "" : made.error().message);
    if (!made) return;
    tls = std::move(*made);
    http::ServerOptions options;
    options.tls = tls.context;
    server.start(
        [device_id](http::Request&) -> boost::asio::awaitable<http::Response> {
          co_return http::Response::json(200, "{\"device_id\":\"" + device_id + "\"}");
        },
        std::move(options));
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server.port()); }
  NodeTls tls;
  http::testing::LoopbackTestServer server;
};

// With the pairing's node id, a candidate counts only when its HTTPS port shows that key: another
// node naming itself as the device (another key) is passed over.
TEST(RouteRecovery, APinnedPairingsRouteIsWhereTheDevicesKeyAnswers) {
  sivo::testing::TempDir dir;
  KeyedNode desk(dir.path() / "desk", "dev-desk");
  KeyedNode impostor(dir.path() / "impostor", "dev-desk");
  auto plain = answering(R"({"device_id":"dev-desk"})");
  ASSERT_NE(desk.tls.node_id, impostor.tls.node_id);
  HttpClient client;
  const std::string elsewhere = "http://10.0.0.9:18000";
  EXPECT_EQ(find_answering_route(client, "dev-desk", elsewhere, {impostor.url(), desk.url()}, desk.tls.node_id),
            desk.url());
  EXPECT_EQ(find_answering_route(client, "dev-desk", elsewhere, {impostor.url()}, desk.tls.node_id), std::nullopt);
  EXPECT_EQ(find_answering_route(client, "dev-desk", elsewhere, {desk.url()}, "not a node id"), std::nullopt);
  // Without a node id (a pairing from before) the device's own word is taken, as it was.
  EXPECT_EQ(find_answering_route(client, "dev-desk", elsewhere, {at(plain)}), at(plain));
}

TEST(RouteRecovery, CandidatesAreTheAddressesTheAccountsPairingsRecorded) {
  sivo::testing::TempDir dir;
  auto db = db::Database::open((dir.path() / "sivora.db").string());
  ASSERT_TRUE(db.has_value());
  ASSERT_TRUE(db::store_peer_link(**db, nullptr, "dev-desk", "http://10.0.0.7:18000", "tok"));
  ASSERT_TRUE(db::store_peer_link(**db, nullptr, "dev-desk", "http://10.0.0.5:18000", ""));
  ASSERT_TRUE(db::store_peer_link(**db, nullptr, "dev-desk", "http://10.0.0.7:18000", ""));
  EXPECT_EQ(db::peer_route_candidates(**db, nullptr, "dev-desk"),
            (std::vector<std::string>{"http://10.0.0.5:18000", "http://10.0.0.7:18000"}));
  RequestContext other;
  other.account_id = 2;
  EXPECT_TRUE(db::peer_route_candidates(**db, &other, "dev-desk").empty());
  // A LAN announce moves the saved peer but adds no candidate.
  MeshPeerList list(dir.path());
  PeerInfo heard;
  heard.device_id = "dev-desk";
  heard.name = "Desk";
  heard.online = true;
  heard.last_seen = "http://10.0.0.66:18000";
  ASSERT_TRUE(list.upsert_mesh_peer(heard));
  EXPECT_EQ(db::peer_route_candidates(**db, nullptr, "dev-desk").size(), 2u);
  // The recovered address replaces the saved one, without its trailing "/".
  EXPECT_TRUE(list.set_peer_route("dev-desk", "http://10.0.0.5:18000/"));
  EXPECT_EQ(list.peers().at(0).last_seen, "http://10.0.0.5:18000");
  EXPECT_EQ(list.load_mesh_routes()["dev-desk"].back(), "http://10.0.0.5:18000");
  EXPECT_FALSE(list.set_peer_route("dev-desk", "http://10.0.0.5:18000"));
  ASSERT_TRUE(db::forget_peer_link(**db, nullptr, "dev-desk"));
  EXPECT_TRUE(db::peer_route_candidates(**db, nullptr, "dev-desk").empty());
}

}  // namespace
}  // namespace sivo::mesh
