// Chat request time limits on an injected clock and a table environment: the age rounding, the
// limit and its clamps, the three activity stamps that keep a long wait from being stale, the
// refusal text, and the reply allowance.
#include "chat/state/chat_time_limits.h"

#include <gtest/gtest.h>

#include "core/log.h"

namespace sivo::chat {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr const char* kRefusal =
    "That request timed out while the app was asleep before it reached the model. Please send it again.";

TEST(ChatTimeLimitsTest, StaleLimitIsClampedAndReplyBudgetFallsBack) {
  struct Case {
    const char* value;
    uint64_t ttl;
    uint64_t budget;
  };
  const Case cases[] = {
      {nullptr, 120, 60}, {"5", 15, 5},      {"10000", 600, 60}, {"abc", 120, 60}, {"4", 15, 60},
      {"301", 301, 60},   {"300", 300, 300}, {" 45 ", 45, 45},   {"-3", 120, 60},
  };
  for (const Case& c : cases) {
    MapEnv env;
    if (c.value) {
      env.set("SIVO_CHAT_STALE_REQUEST_TTL_SECS", c.value);
      env.set("SIVO_CHAT_REPLY_BUDGET_SECS", c.value);
    }
    EXPECT_EQ(stale_request_ttl_secs(env), c.ttl) << (c.value ? c.value : "unset");
    EXPECT_EQ(read_chat_reply_budget_secs(env), c.budget) << (c.value ? c.value : "unset");
  }
}

class StaleRequestTest : public ::testing::Test {
 protected:
  ManualClock clock;
  ChatActivityStamps stamps;
  MapEnv env;
  uint64_t now() const { return static_cast<uint64_t>(unix_millis(clock.system_now())); }
  std::optional<std::string> check(std::optional<uint64_t> queued) {
    return check_stale_chat_request(queued, stamps, clock, env);
  }
};

TEST_F(StaleRequestTest, RequestsWithinTheLimitAreAnsweredSilently) {
  log::Capture capture;
  EXPECT_EQ(check(std::nullopt), std::nullopt);
  EXPECT_EQ(check(now() + 5000), std::nullopt) << "a queued time in the future has age 0";
  EXPECT_EQ(check(now() - 120'000), std::nullopt) << "age exactly 120 is within the limit";
  EXPECT_TRUE(capture.lines().empty());
}

TEST_F(StaleRequestTest, AgeRoundsUpSoOneMillisecondPastTheLimitIsStale) {
  // 120 s + 1 ms waits make an age of 121 s.
  const auto refused = check(now() - 120'001);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(*refused, std::string(kRefusal) + " (queued for 121s; limit 120s)");
}

TEST_F(StaleRequestTest, AnySignOfLifeAfterTheQueuedTimeKeepsTheRequest) {
  struct Case {
    std::atomic<uint64_t> ChatActivityStamps::*stamp;
    const char* line;
  };
  const Case cases[] = {
      {&ChatActivityStamps::work_ms,
       "[Chat] request waited 300s but the app kept working — queued, not stale; answering"},
      {&ChatActivityStamps::lane_loading_ms,
       "[Chat] request waited 300s while an engine lane was loading — not stale; answering"},
      {&ChatActivityStamps::watchdog_tick_ms,
       "[Chat] request waited 300s but the app never stopped running — not stale; answering"},
  };
  for (const Case& c : cases) {
    ChatActivityStamps fresh;
    const uint64_t queued = now();
    clock.advance(seconds(300));
    (fresh.*c.stamp).store(queued + 1);
    log::Capture capture;
    EXPECT_EQ(check_stale_chat_request(queued, fresh, clock, env), std::nullopt) << c.line;
    EXPECT_TRUE(capture.contains(log::Stream::out, c.line)) << c.line;

    // A stamp from before the request was queued is no sign of life.
    (fresh.*c.stamp).store(queued - 1);
    EXPECT_TRUE(check_stale_chat_request(queued, fresh, clock, env).has_value()) << c.line;
  }
}

TEST_F(StaleRequestTest, StampWorkUsesTheClockAndTheLimitComesFromTheEnvironment) {
  const uint64_t queued = now();
  env.set("SIVO_CHAT_STALE_REQUEST_TTL_SECS", "5");  // acts as 15
  clock.advance(seconds(16));
  auto refused = check(queued);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(*refused, std::string(kRefusal) + " (queued for 16s; limit 15s)");
  clock.advance(milliseconds(1));
  stamp_chat_work(stamps, clock);
  EXPECT_EQ(stamps.work_ms.load(), now());
  EXPECT_EQ(check(queued), std::nullopt);
}

}  // namespace
}  // namespace sivo::chat
