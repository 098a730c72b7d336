#include "mesh/paired_peers.h"

#include <gtest/gtest.h>

#include "core/request_context.h"
#include "db/stores/peer_links.h"

namespace sivo::mesh {
namespace {

std::shared_ptr<db::Database> paired_fixture() {
  auto db = db::Database::open(":memory:");
  EXPECT_TRUE(db.has_value());
  RequestContext second;
  second.account_id = 2;
  EXPECT_TRUE(db::store_peer_link(**db, nullptr, "desk", "10.0.0.5:18000/", "tok-desk"));
  EXPECT_TRUE(db::store_peer_link(**db, nullptr, "self", "http://10.0.0.1:18000", "tok-self"));
  EXPECT_TRUE(db::store_peer_link(**db, nullptr, "no-token", "http://10.0.0.6:18000", ""));
  EXPECT_TRUE(db::store_peer_link(**db, &second, "laptop", "http://10.0.0.8:18000", "tok-laptop"));
  return std::move(*db);
}

// Each account's pairings with a token and an address, never this device's own, named as the
// saved list knows the device; the address is the pairing's even when the saved list names another.
TEST(PairedPeers, EveryAccountsPairingsAtTheirRecordedAddresses) {
  auto db = paired_fixture();
  MeshPeerList saved({});
  PeerInfo heard;
  heard.device_id = "desk";
  heard.name = "Desk";
  heard.platform = "linux/x86_64";
  heard.last_seen = "http://192.168.1.66:18000";
  ASSERT_TRUE(saved.upsert_mesh_peer(heard));

  const auto peers = list_paired_peer_endpoints(*db, &saved, "self");
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_EQ(peers[0].account_id, kOwnerAccountId);
  EXPECT_EQ(peers[0].device_id, "desk");
  EXPECT_EQ(peers[0].name, "Desk");
  EXPECT_EQ(peers[0].platform, "linux/x86_64");
  EXPECT_EQ(peers[0].base_url, "http://10.0.0.5:18000");
  EXPECT_EQ(peers[0].token, "tok-desk");
  EXPECT_EQ(peers[1].device_id, "laptop");
  EXPECT_EQ(peers[1].name, "laptop") << "a device the saved list does not know is named by its id";

  const auto second = paired_peers_of(peers, 2);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].device_id, "laptop");
  EXPECT_TRUE(paired_peers_of(peers, 3).empty());
}

TEST(PairedPeers, TheKeptListServesUntilItIsOlderThanAllowedOrCleared) {
  auto db = paired_fixture();
  PairedPeerCache cache;
  int reads = 0;
  const std::function<std::vector<PairedPeer>()> refresh = [&] {
    ++reads;
    return list_paired_peer_endpoints(*db, nullptr, "self");
  };
  EXPECT_EQ(cache.list(std::chrono::hours(1), refresh).size(), 2u);
  EXPECT_EQ(reads, 1);
  // A pairing made meanwhile is not seen while the kept list is young enough...
  ASSERT_TRUE(db::store_peer_link(*db, nullptr, "phone", "http://10.0.0.9:18000", "tok-phone"));
  EXPECT_EQ(cache.list(std::chrono::hours(1), refresh).size(), 2u);
  EXPECT_EQ(reads, 1);
  // ...and is once the caller allows no age, or the list is cleared.
  EXPECT_EQ(cache.list(std::chrono::milliseconds(-1), refresh).size(), 3u);
  EXPECT_EQ(reads, 2);
  ASSERT_TRUE(db::forget_peer_link(*db, nullptr, "phone"));
  cache.clear();
  EXPECT_EQ(cache.account_peers(kOwnerAccountId, std::chrono::hours(1), *db, nullptr, "self").size(), 1u);
}

}  // namespace
}  // namespace sivo::mesh
