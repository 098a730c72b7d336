#include "mesh/peer_client.h"

#include <gtest/gtest.h>

#include "db/stores/peer_links.h"

namespace sivo::mesh {
namespace {

constexpr char kNodeA[] = "3b6a27bcceb6a42d62a3a8d02a6f0d73653215771de243a63ac048a18b59da29";
constexpr char kNodeB[] = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

// A pinned token's calls go to the https form of the recorded address (same host and port); an
// unpinned one's go where the pairing recorded, as before.
TEST(PeerClient, APinnedTokensCallsGoToTheSamePortOverHttps) {
  HttpClient client;
  ASSERT_TRUE(pin_peer_token(client, "tok-pinned", kNodeA));
  EXPECT_FALSE(pin_peer_token(client, "tok-bad", "not a node id"));
  EXPECT_FALSE(pin_peer_token(client, "", kNodeA));
  EXPECT_FALSE(peer_token_pinned(client, "tok-bad"));
  struct Case {
    const char* base;
    const char* token;
    const char* expected;
  } cases[] = {
      {"http://10.0.0.5:18000/", "tok-pinned", "https://10.0.0.5:18000"},
      {"  http://[fd00::5]:18000  ", "tok-pinned", "https://[fd00::5]:18000"},
      {"10.0.0.5:18000", "tok-pinned", "https://10.0.0.5:18000"},
      {"https://desk.example:443", "tok-pinned", "https://desk.example:443"},
      {"http://10.0.0.5:18000/", "tok-old", "http://10.0.0.5:18000"},
      {"http://10.0.0.5:18000", "", "http://10.0.0.5:18000"},
  };
  for (const Case& c : cases) EXPECT_EQ(peer_call_base(client, c.base, c.token), c.expected) << c.base;

  const HttpRequest request =
      peer_request(client, "http://10.0.0.5:18000/", "tok-pinned", "POST", "/api/mesh/handoff/run",
                   std::chrono::seconds(3));
  EXPECT_EQ(request.url, "https://10.0.0.5:18000/api/mesh/handoff/run");
  EXPECT_EQ(request.method, "POST");
  EXPECT_TRUE(request.no_proxy);
  ASSERT_EQ(request.headers.size(), 1u);
  EXPECT_EQ(request.headers[0].second, "Bearer tok-pinned");
  EXPECT_TRUE(peer_request(client, "http://h:1", "", "GET", "/api/ping", std::chrono::seconds(1)).headers.empty());
}

// The node ids pairings recorded tie each account's tokens at the start; a pairing without one (made
// before nodes swapped ids) and a forgotten pairing stay untied.
TEST(PeerClient, EveryPairingWithANodeIdIsPinnedAndOthersStayAsTheyWere) {
  auto db = db::Database::open(":memory:");
  ASSERT_TRUE(db);
  RequestContext second;
  second.account_id = 2;
  ASSERT_TRUE(db::store_peer_link(**db, nullptr, "desk", "http://10.0.0.5:18000", "tok-desk"));
  ASSERT_TRUE(db::store_peer_node_id(**db, nullptr, "desk", kNodeA));
  ASSERT_TRUE(db::store_peer_link(**db, &second, "laptop", "http://10.0.0.8:18000", "tok-laptop"));
  ASSERT_TRUE(db::store_peer_node_id(**db, &second, "laptop", kNodeB));
  ASSERT_TRUE(db::store_peer_link(**db, nullptr, "old", "http://10.0.0.9:18000", "tok-old"));
  ASSERT_TRUE(db::store_peer_link(**db, nullptr, "gone", "http://10.0.0.7:18000", "tok-gone"));
  ASSERT_TRUE(db::store_peer_node_id(**db, nullptr, "gone", kNodeB));
  ASSERT_TRUE(db::forget_peer_link(**db, nullptr, "gone"));

  const auto links = db::list_peer_links(**db);
  ASSERT_EQ(links.size(), 3u);
  EXPECT_EQ(links[0].node_id, kNodeA);
  EXPECT_EQ(links[1].node_id, "") << "the old pairing";
  EXPECT_EQ(links[2].node_id, kNodeB);
  EXPECT_EQ(db::peer_node_id(**db, nullptr, "gone"), "");

  HttpClient client;
  pin_paired_peer_tokens(client, **db);
  EXPECT_TRUE(peer_token_pinned(client, "tok-desk"));
  EXPECT_TRUE(peer_token_pinned(client, "tok-laptop"));
  EXPECT_NE(client.bearer_pin("tok-desk"), client.bearer_pin("tok-laptop"));
  EXPECT_FALSE(peer_token_pinned(client, "tok-old"));
  EXPECT_FALSE(peer_token_pinned(client, "tok-gone"));
}

}  // namespace
}  // namespace sivo::mesh
