// The registration's back-off: the waits after each failure in a row, a failure logged once while
// it stays the same, a success starting afresh, and which failures mean a refused token.
#include "api/mesh/discovery_upkeep.h"

#include <gtest/gtest.h>

namespace sivo::api::mesh_routes {
namespace {

TEST(DiscoveryUpkeep, FailuresBackOffAndTheSameFailureIsLoggedOnce) {
  DiscoveryBackoff b;
  int64_t now = 1'000;
  EXPECT_TRUE(b.due(now));
  const int64_t waits[] = {30, 60, 300, 900, 3600, 3600};
  std::vector<bool> logged;
  for (const int64_t wait : waits) {
    logged.push_back(b.record_failure("discovery register failed: down", now));
    EXPECT_EQ(b.next_attempt, now + wait);
    EXPECT_FALSE(b.due(now + wait - 1));
    EXPECT_TRUE(b.due(now + wait));
    now += wait;
  }
  EXPECT_EQ(logged, (std::vector<bool>{true, false, false, false, false, false}));
  EXPECT_EQ(b.failures, 6u);
  EXPECT_TRUE(b.record_failure("discovery register failed: another reason", now)) << "a new text is logged";
  EXPECT_FALSE(b.record_failure("discovery register failed: another reason", now));
  b.reset();
  EXPECT_EQ(b.failures, 0u);
  EXPECT_TRUE(b.due(0));
  EXPECT_TRUE(b.record_failure("discovery register failed: another reason", now))
      << "after a success, logged again";
}

TEST(DiscoveryUpkeep, RefusedTokensAreToldApart) {
  EXPECT_TRUE(is_token_refusal("discovery register failed: http://d/devices/register: HTTP 401: no"));
  EXPECT_TRUE(is_token_refusal("discovery register failed: Unauthorized device"));
  EXPECT_TRUE(is_token_refusal("discovery register failed: x: invalid or expired token"));
  EXPECT_FALSE(is_token_refusal("discovery register failed: http://d: HTTP 500: busy"));
  EXPECT_FALSE(is_token_refusal("discovery register failed: could not determine a valid public endpoint"));
}

}  // namespace
}  // namespace sivo::api::mesh_routes
