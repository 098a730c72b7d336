// When a stored peer token calls for a new same-account offer.
#include "api/mesh/same_account.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "server/auth/crypto_kit.h"

namespace sivo::api::mesh_routes {
namespace {

std::string token_expiring_at(int64_t exp) {
  return "h." + server::auth::base64url_encode(nlohmann::json{{"exp", exp}, {"sub", "sam"}}.dump()) + ".sig";
}

TEST(SameAccountPairing, ATokenRunningOutWithinThirtyDaysIsRenewed) {
  const int64_t now = 1'800'000'000;
  const int64_t day = 86'400;
  EXPECT_FALSE(token_expires_within_30_days(token_expiring_at(now + 40 * day), now));
  EXPECT_TRUE(token_expires_within_30_days(token_expiring_at(now + 20 * day), now));
  EXPECT_TRUE(token_expires_within_30_days(token_expiring_at(now + 30 * day), now));
  EXPECT_TRUE(token_expires_within_30_days("not a token", now));
  EXPECT_TRUE(token_expires_within_30_days("a.%%%.b", now));
}

}  // namespace
}  // namespace sivo::api::mesh_routes
