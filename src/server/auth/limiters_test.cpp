#include <gtest/gtest.h>

#include "server/auth/rate_limiter.h"
#include "server/auth/sign_in_limiter.h"

namespace sivo::server::auth {
namespace {

constexpr int64_t kT0 = 1'700'000'000'000;

TEST(RateLimiter, SixHundredPerMinuteThenTheOldestMustAge) {
  RateLimiter limiter;
  for (int i = 0; i < 600; ++i) ASSERT_TRUE(limiter.allows("a", kT0 + i)) << i;
  EXPECT_FALSE(limiter.allows("a", kT0 + 600)) << "the 601st in the window";
  EXPECT_TRUE(limiter.allows("b", kT0 + 600)) << "other keys have their own window";
  EXPECT_FALSE(limiter.allows("a", kT0 + 59'999)) << "oldest is 59.999 s old";
  EXPECT_TRUE(limiter.allows("a", kT0 + 60'000)) << "oldest is 60 s old";
  EXPECT_FALSE(limiter.allows("a", kT0 + 60'000)) << "only one slot freed";
}

TEST(RateLimiter, IdleKeysArePrunedOnlyPastTheCap) {
  RateLimiter limiter;
  for (size_t i = 0; i <= kRateTablePruneAbove; ++i) limiter.allows("k" + std::to_string(i), kT0);
  EXPECT_EQ(limiter.key_count(), kRateTablePruneAbove + 1);
  limiter.allows("fresh", kT0 + 30'000);
  EXPECT_EQ(limiter.key_count(), kRateTablePruneAbove + 2) << "nothing is idle for a minute yet";
  limiter.allows("later", kT0 + 60'000);
  EXPECT_EQ(limiter.key_count(), 2u) << "the idle keys went; 'fresh' and 'later' stay";
}

TEST(SignInLimiter, LockScheduleOnTheInjectedClock) {
  struct Case {
    uint32_t failures;
    int64_t lock_ms;
  } cases[] = {{1, 0},       {4, 0},         {5, 15'000},    {6, 60'000},
               {7, 300'000}, {8, 1'800'000}, {9, 7'200'000}, {50, 7'200'000}};
  for (const auto& c : cases) EXPECT_EQ(sign_in_lock_millis(c.failures), c.lock_ms) << c.failures;

  SignInLimiter limiter;
  int64_t now = kT0;
  for (int i = 0; i < 4; ++i) limiter.record_failure("1.2.3.4", now);
  EXPECT_FALSE(limiter.check("1.2.3.4", now).locked) << "four failures lock nothing";
  limiter.record_failure("1.2.3.4", now);  // fifth
  EXPECT_EQ(limiter.check("1.2.3.4", now).retry_after_seconds, 15);
  EXPECT_FALSE(limiter.check("5.6.7.8", now).locked) << "locks are per key";
  now += 15'000;
  EXPECT_FALSE(limiter.check("1.2.3.4", now).locked) << "the lock ran out";
  limiter.record_failure("1.2.3.4", now);  // sixth
  EXPECT_EQ(limiter.check("1.2.3.4", now).retry_after_seconds, 60);
  EXPECT_EQ(limiter.check("1.2.3.4", now + 59'600).retry_after_seconds, 1) << "400 ms left reports 1 s";
  limiter.clear_failures("1.2.3.4");
  EXPECT_FALSE(limiter.check("1.2.3.4", now + 59'700).locked);
  EXPECT_EQ(limiter.failures("1.2.3.4"), 0u);
}

TEST(SignInLimiter, ThirtyChecksPerMinuteForAllKeysTogether) {
  SignInLimiter limiter;
  for (int i = 0; i < 30; ++i) ASSERT_FALSE(limiter.check("k" + std::to_string(i), kT0 + i).locked) << i;
  const SignInLimit refused = limiter.check("another", kT0 + 100);
  EXPECT_TRUE(refused.locked);
  EXPECT_EQ(refused.retry_after_seconds, 30);
  EXPECT_FALSE(limiter.check("another", kT0 + 60'000).locked) << "the first check aged out";
}

TEST(SignInLimiter, PastTheCapAnUnlockedEntryIsPrunedAtOnce) {
  SignInLimiter limiter;
  for (size_t i = 0; i < kSignInTablePruneAbove; ++i) {
    for (int j = 0; j < 5; ++j) limiter.record_failure("locked" + std::to_string(i), kT0);
  }
  limiter.record_failure("newcomer", kT0);
  EXPECT_EQ(limiter.failures("newcomer"), 0u) << "its lock ends now, so it is pruned";
  EXPECT_EQ(limiter.failures("locked0"), 5u);
}

}  // namespace
}  // namespace sivo::server::auth
