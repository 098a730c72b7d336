#include "server/auth/peer_offer.h"

#include <gtest/gtest.h>

#include "db/settings_store.h"
#include "db/testing/db_fixtures.h"
#include "server/auth/testing/auth_fixtures.h"
#include "server/auth/token_checks.h"

namespace sivo::server::auth {
namespace {

using testing::AuthFixture;
using testing::kTestSecret;

int64_t live_peer_grants_of(AuthFixture& f, const std::string& device) {
  auto c = f.db().lock_database_connection();
  return db::testing::query_int(c.get(), ("SELECT COUNT(*) FROM device_grants WHERE audience = 'peer' AND "
                                          "revoked_at = 0 AND device_id = '" +
                                          device + "'")
                                             .c_str());
}

TEST(PeerOffer, EachOfferReplacesThePeersEarlierCredential) {
  AuthFixture f;
  ASSERT_TRUE(db::upsert_setting(f.db(), nullptr, 1, "username", "alex").has_value());
  const OfferingDevice self{"dev-self", "Desk", f.db(), kTestSecret};
  auto first =
      build_peer_credential_offer(self, "alex", {"dev-laptop", "Laptop", "http://10.0.0.2:18000"}, f.now());
  EXPECT_EQ(first.body["device_id"], "dev-self");
  EXPECT_EQ(first.body["device_name"], "Desk");
  EXPECT_EQ(first.peer.endpoint, "http://10.0.0.2:18000");
  const std::string token1 = first.body["peer_token"];
  ASSERT_FALSE(token1.empty());
  EXPECT_EQ(
      token_audience(*verify_token_claims(f.db(), kTestSecret, token1, f.now(), TokenAudience::app_or_peer)),
      "peer");
  // A peer token is never an app credential.
  EXPECT_FALSE(verify_access_token(f.db(), kTestSecret, token1, f.now()).has_value());

  // The same peer's next offer: a new token, and the first one stops verifying.
  const OfferedPeer laptop{"dev-laptop", "Laptop", ""};
  auto second = build_peer_credential_offer(self, "alex", laptop, f.now());
  const std::string token2 = second.body["peer_token"];
  EXPECT_NE(token2, token1);
  EXPECT_TRUE(
      verify_access_token(f.db(), kTestSecret, token2, f.now(), TokenAudience::app_or_peer).has_value());
  EXPECT_FALSE(
      verify_access_token(f.db(), kTestSecret, token1, f.now(), TokenAudience::app_or_peer).has_value());
  EXPECT_EQ(live_peer_grants_of(f, "dev-laptop"), 1);

  // Another peer's offer leaves this one's credential alone.
  (void)build_peer_credential_offer(self, "alex", {"dev-phone", "Phone", ""}, f.now());
  EXPECT_TRUE(
      verify_access_token(f.db(), kTestSecret, token2, f.now(), TokenAudience::app_or_peer).has_value());
  EXPECT_EQ(live_peer_grants_of(f, "dev-phone"), 1);
}

TEST(PeerOffer, NoGrantGivesAnEmptyToken) {
  AuthFixture f;
  db::testing::exec_ok(f.db().lock_database_connection().get(), "DROP TABLE device_grants");
  const OfferingDevice self{"dev-self", "Desk", f.db(), kTestSecret};
  auto offer = build_peer_credential_offer(self, "owner", {"dev-x", "X", ""}, f.now());
  EXPECT_EQ(offer.body["peer_token"], "");
}

}  // namespace
}  // namespace sivo::server::auth
