#include "mesh/peer_list.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "core/request_context.h"
#include "core/log.h"
#include "core/testing/temp_dir.h"
#include "core/whole_file.h"
#include "db/database.h"
#include "db/settings_store.h"

namespace sivo::mesh {
namespace {

PeerInfo mesh_test_peer(std::string id, std::string platform, std::optional<std::string> url) {
  PeerInfo peer;
  peer.device_id = std::move(id);
  peer.name = "Desk";
  peer.platform = std::move(platform);
  peer.online = true;
  peer.last_seen = std::move(url);
  return peer;
}

TEST(MeshPeerList, PeersAreSavedReplacedByIdAndKeepTheBetterRoute) {
  sivo::testing::TempDir dir;
  MeshPeerList list(dir.path());
  ASSERT_TRUE(list.upsert_mesh_peer(mesh_test_peer("a", "linux", "https://a.tail1.ts.net")));
  ASSERT_TRUE(list.upsert_mesh_peer(mesh_test_peer("b", "windows", "http://127.0.0.1:18001")));
  // A LAN address for "a" does not replace its Tailscale route; a new name does replace the entry.
  auto renamed = mesh_test_peer("a", "linux", "http://192.168.1.5:18000");
  renamed.name = "Desk 2";
  ASSERT_TRUE(list.upsert_mesh_peer(renamed));

  // A second list over the same folder reads what the first saved.
  const auto peers = MeshPeerList(dir.path()).peers();
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_EQ(peers[1].name, "Desk 2");
  EXPECT_EQ(peers[1].last_seen, "https://a.tail1.ts.net");
  // Every address a device was reached at is a route of it, in the order first recorded; a
  // loopback address never is.
  EXPECT_EQ(list.load_mesh_routes(),
            (MeshRoutes{{"a", {"https://a.tail1.ts.net", "http://192.168.1.5:18000"}}}));
  struct stat info {};
  ASSERT_EQ(::stat((dir.path() / "mesh_peers.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const auto saved = nlohmann::json::parse(*read_whole_file(dir.path() / "mesh_peers.json"));
  // The replaced entry moved to the end.
  EXPECT_EQ(saved[0]["device_id"], "b");
  EXPECT_EQ(saved[0]["gpu_name"], nullptr);
  EXPECT_EQ(saved[0]["last_seen"], "http://127.0.0.1:18001");
}

TEST(MeshPeerList, LanPeersOnlyWhileLanDiscoveryIsOnAndDamagedFilesReadEmpty) {
  sivo::testing::TempDir dir;
  std::ofstream(dir.path() / "mesh_peers.json") << "{not json";
  MeshPeerList list(dir.path());
  EXPECT_TRUE(list.peers().empty());
  EXPECT_FALSE(list.upsert_mesh_peer(mesh_test_peer("l", "lan", "http://192.168.1.7:18000")));
  list.set_lan_discovery(true);
  EXPECT_TRUE(list.upsert_mesh_peer(mesh_test_peer("l", "lan", "http://192.168.1.7:18000")));
  EXPECT_EQ(list.peers().size(), 1u);
  list.set_lan_discovery(false);
  EXPECT_TRUE(list.peers().empty());
  // While it is off the stored LAN peer stays on disk, through other peers' saves, and is listed
  // again once LAN discovery is back on.
  ASSERT_TRUE(list.upsert_mesh_peer(mesh_test_peer("p", "", "https://p.tail1.ts.net")));
  EXPECT_EQ(list.peers().size(), 1u);
  list.set_lan_discovery(true);
  const auto back = list.peers();
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].device_id, "l");
  EXPECT_EQ(back[1].device_id, "p");
}

// A list that cannot be written is left as it was, silently: the caller goes on and the file
// keeps its earlier content.
TEST(MeshPeerList, AFailedSaveIsSilent) {
  sivo::testing::TempDir dir;
  MeshPeerList list(dir.path() / "no-such-folder");
  log::Capture capture;
  EXPECT_TRUE(list.upsert_mesh_peer(mesh_test_peer("p", "", "https://p.tail1.ts.net")));
  list.record_mesh_route("p", "https://p2.tail1.ts.net");
  EXPECT_TRUE(list.peers().empty());
  EXPECT_TRUE(capture.lines().empty());
}

// A LAN announce is a hint from anyone on the network: it never replaces a peer known another way,
// while a LAN peer may be upgraded by pairing or the discovery service.
TEST(MeshPeerList, LanHintsNeverReplaceAPeerKnownAnotherWay) {
  MeshPeerList list({});
  list.set_lan_discovery(true);
  auto paired = mesh_test_peer("p", "", "https://p.tail1.ts.net");
  paired.name = "Paired";
  ASSERT_TRUE(list.upsert_mesh_peer(paired));
  auto spoof = mesh_test_peer("p", "lan", "http://192.168.1.66:18000");
  spoof.name = "Evil";
  EXPECT_FALSE(list.upsert_mesh_peer(spoof));
  ASSERT_TRUE(list.upsert_mesh_peer(mesh_test_peer("l", "lan", "http://192.168.1.7:18000")));
  ASSERT_TRUE(list.upsert_mesh_peer(mesh_test_peer("l", "", "https://l.tail1.ts.net")));
  const auto peers = list.peers();
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_EQ(peers[0].name, "Paired");
  EXPECT_EQ(peers[0].platform, "");
  EXPECT_EQ(peers[0].last_seen, "https://p.tail1.ts.net");
  EXPECT_EQ(peers[1].platform, "");
  EXPECT_EQ(peers[1].last_seen, "https://l.tail1.ts.net");
}

// The node's list lies beside its database and starts with LAN discovery as the owner's domain
// settings say; a database in memory keeps the list in memory.
TEST(MeshPeerList, TheNodesListFollowsItsDatabase) {
  struct Case {
    std::optional<std::string> domain;
    bool lan;
  };
  const Case cases[] = {{std::nullopt, false},
                        {R"({"allow_lan_discovery":true})", true},
                        {R"({"allow_lan_discovery":"true"})", false},
                        {R"({"allow_lan_discovery":false})", false},
                        {"not json", false}};
  for (const auto& c : cases) {
    sivo::testing::TempDir dir;
    auto db = db::Database::open((dir.path() / "sivora.db").string());
    ASSERT_TRUE(db.has_value());
    if (c.domain) {
      ASSERT_TRUE(db::upsert_setting(**db, nullptr, kOwnerAccountId, "domain_settings", *c.domain));
    }
    auto list = node_mesh_peer_list(db->get());
    EXPECT_EQ(list->lan_discovery(), c.lan) << c.domain.value_or("(none)");
    ASSERT_TRUE(list->upsert_mesh_peer(mesh_test_peer("x", "", "http://10.0.0.9:18000")));
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "mesh_peers.json"));
  }
  auto memory = db::Database::open(":memory:");
  ASSERT_TRUE(memory.has_value());
  auto list = node_mesh_peer_list(memory->get());
  ASSERT_TRUE(list->upsert_mesh_peer(mesh_test_peer("x", "", "http://10.0.0.9:18000")));
  EXPECT_EQ(list->peers().size(), 1u);
  EXPECT_FALSE(node_mesh_peer_list(nullptr)->lan_discovery());
}

TEST(MeshPeerList, DiscoveredDevicesBecomeOnlinePeersButNeverThisDevice) {
  MeshPeerList list({});
  const nlohmann::json records = {
      {{"device_id", "self"}, {"device_name", "Me"}, {"endpoint", "https://me.example"}},
      {{"device_id", "p1"}, {"device_name", "Laptop"}, {"endpoint", "laptop.example:9000"}},
      {{"device_id", "p2"}, {"device_name", "No route"}},
      {{"device_name", "No id"}, {"endpoint", "https://x.example"}},
      // A record's own platform word is not taken: "lan" would make it a LAN peer, dropped while
      // LAN discovery is off.
      {{"device_id", "p3"}, {"device_name", "Desk"}, {"endpoint", "https://desk.example"}, {"platform", "lan"}},
  };
  EXPECT_EQ(upsert_discovered_peers(list, records, "self"), 2u);
  const auto peers = list.peers();
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_EQ(peers[0].device_id, "p1");
  EXPECT_EQ(peers[0].name, "Laptop");
  EXPECT_TRUE(peers[0].online);
  EXPECT_EQ(peers[0].last_seen, "http://laptop.example:9000");
  EXPECT_EQ(peers[1].device_id, "p3");
  for (const auto& peer : peers) EXPECT_EQ(peer.platform, "") << peer.device_id;
}

}  // namespace
}  // namespace sivo::mesh

namespace sivo::mesh {
namespace {

PeerInfo listed(std::string id, std::string name, std::string url, bool online = true) {
  PeerInfo p;
  p.device_id = std::move(id);
  p.name = std::move(name);
  p.online = online;
  p.last_seen = std::move(url);
  return p;
}

std::vector<std::string> listed_ids(MeshPeerList& list) {
  std::vector<std::string> ids;
  for (const PeerInfo& p : list.list_mesh_peers()) ids.push_back(p.device_id);
  return ids;
}

// The list consumers read: one device per name (or host), its best record, unless the named
// device is really online at two hosts.
TEST(MeshPeerListing, RecordsOfOneDeviceFoldIntoItsBest) {
  MeshPeerList one_host{std::filesystem::path()};
  ASSERT_TRUE(one_host.upsert_mesh_peer(listed("a", "Desk", "http://192.168.1.5:8080")));
  ASSERT_TRUE(one_host.upsert_mesh_peer(listed("b", "  desk ", "http://192.168.1.5:18000")));
  ASSERT_TRUE(one_host.upsert_mesh_peer(listed("c", "Phone", "http://192.168.1.7:18000", false)));
  EXPECT_EQ(listed_ids(one_host), (std::vector<std::string>{"b", "c"})) << "the one on port 18000";
  EXPECT_EQ(one_host.peers().size(), 3u) << "the saved list keeps every record";

  MeshPeerList two_hosts{std::filesystem::path()};
  ASSERT_TRUE(two_hosts.upsert_mesh_peer(listed("a", "Desk", "http://192.168.1.5:18000")));
  ASSERT_TRUE(two_hosts.upsert_mesh_peer(listed("b", "Desk", "https://desk.tail1.ts.net")));
  ASSERT_TRUE(two_hosts.upsert_mesh_peer(listed("c", "Desk", "http://192.168.1.5:8080")));
  EXPECT_EQ(listed_ids(two_hosts), (std::vector<std::string>{"a", "b"}))
      << "online at two hosts: one of each";

  MeshPeerList offline{std::filesystem::path()};
  ASSERT_TRUE(offline.upsert_mesh_peer(listed("a", "Desk", "http://192.168.1.5:18000", false)));
  ASSERT_TRUE(offline.upsert_mesh_peer(listed("b", "Desk", "https://desk.tail1.ts.net", true)));
  EXPECT_EQ(listed_ids(offline), std::vector<std::string>{"b"}) << "online first";
}

}  // namespace
}  // namespace sivo::mesh

namespace sivo::mesh {
namespace {

PeerInfo peer_at(std::string id, std::optional<std::string> url, std::string platform = "") {
  PeerInfo p;
  p.device_id = std::move(id);
  p.name = "Box " + p.device_id;
  p.platform = std::move(platform);
  p.online = true;
  p.last_seen = std::move(url);
  return p;
}

// One address belongs to one device: whoever is upserted at it last holds it, and a record that
// comes without an address keeps the one known.
TEST(MeshPeerList, AnAddressBelongsToTheDeviceLastSeenThere) {
  MeshPeerList list({});
  ASSERT_TRUE(list.upsert_mesh_peer(peer_at("a", "http://10.0.0.5:18000")));
  ASSERT_TRUE(list.upsert_mesh_peer(peer_at("c", "http://10.0.0.9:18000")));
  ASSERT_TRUE(list.upsert_mesh_peer(peer_at("b", "http://10.0.0.5:18000/ ")));
  ASSERT_TRUE(list.upsert_mesh_peer(peer_at("c", std::nullopt)));
  const auto peers = list.peers();
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_EQ(peers[0].device_id, "b");
  EXPECT_EQ(peers[1].device_id, "c");
  EXPECT_EQ(peers[1].last_seen, "http://10.0.0.9:18000");

  // A LAN announce at a known device's address is only a claim: it displaces nobody.
  list.set_lan_discovery(true);
  EXPECT_FALSE(list.upsert_mesh_peer(peer_at("evil", "http://10.0.0.9:18000", "lan")));
  EXPECT_EQ(list.peers().size(), 2u);
}

TEST(MeshPeerList, RoutesKeepEveryAddressOnceInTheOrderFirstRecorded) {
  sivo::testing::TempDir dir;
  MeshPeerList list(dir.path());
  for (const char* endpoint :
       {"http://192.168.1.5:18000/", "http://localhost:18000", "http://127.0.0.1:9/",
        " https://desk.tail1.ts.net ", "http://192.168.1.5:18000", "", "HTTP://[::1]:18000"})
    list.record_mesh_route("desk", endpoint);
  list.record_mesh_route(" ", "http://10.0.0.1:18000");
  list.record_mesh_route("phone", "http://10.0.0.7:18000");
  const MeshRoutes expected{{"desk", {"http://192.168.1.5:18000", "https://desk.tail1.ts.net"}},
                            {"phone", {"http://10.0.0.7:18000"}}};
  EXPECT_EQ(MeshPeerList(dir.path()).load_mesh_routes(), expected);
  // Written for people to read: two-space indents, ids in order.
  const std::string saved = *read_whole_file(dir.path() / "mesh_routes.json");
  EXPECT_EQ(saved,
            "{\n  \"desk\": [\n    \"http://192.168.1.5:18000\",\n    \"https://desk.tail1.ts.net\"\n  ],\n"
            "  \"phone\": [\n    \"http://10.0.0.7:18000\"\n  ]\n}");

  for (const char* damaged : {R"({"desk": "http://10.0.0.5:18000"})", R"({"desk": ["a", 5]})", "[1]", "{"}) {
    std::ofstream(dir.path() / "mesh_routes.json", std::ios::trunc) << damaged;
    EXPECT_TRUE(list.load_mesh_routes().empty()) << damaged;
  }
}

// The saved records that fold into one device in the listing are the same device at other
// addresses: they become its routes.
TEST(MeshPeerListing, FoldedRecordsBecomeRoutesOfTheKeptDevice) {
  MeshPeerList list({});
  ASSERT_TRUE(list.upsert_mesh_peer(listed("a", "Desk", "http://192.168.1.5:8080")));
  ASSERT_TRUE(list.upsert_mesh_peer(listed("b", "desk", "http://192.168.1.5:18000")));
  ASSERT_TRUE(list.upsert_mesh_peer(listed("c", "Phone", "http://192.168.1.7:18000")));
  EXPECT_EQ(listed_ids(list), (std::vector<std::string>{"b", "c"}));
  const MeshRoutes routes = list.load_mesh_routes();
  EXPECT_EQ(routes.at("b"),
            (std::vector<std::string>{"http://192.168.1.5:18000", "http://192.168.1.5:8080"}));
  EXPECT_EQ(routes.at("c"), std::vector<std::string>{"http://192.168.1.7:18000"});
}

}  // namespace
}  // namespace sivo::mesh
