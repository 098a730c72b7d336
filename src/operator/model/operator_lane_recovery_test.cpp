// The wait for an interrupted lane, against a stand-in lane on a manual clock.
#include "operator/model/operator_lane_recovery.h"

#include <gtest/gtest.h>

#include <atomic>

#include "core/log.h"
#include "providers/testing/provider_fixtures.h"

namespace sivo::operator_ {
namespace {

using namespace std::chrono_literals;
using namespace testing;

TEST(LaneRecovery, WaitSwitch) {
  struct Case {
    const char* value;
    int64_t seconds;
  };
  const Case cases[] = {{"0", 5}, {"1000", 600}, {" 42 ", 42}, {"-3", 180}, {"soon", 180}};
  for (const auto& c : cases) {
    MapEnv env{{"SIVO_OPERATOR_LANE_RECOVERY_WAIT_SECS", c.value}};
    EXPECT_EQ(operator_lane_recovery_wait(env).count(), c.seconds) << c.value;
  }
  EXPECT_EQ(operator_lane_recovery_wait(MapEnv{}).count(), 180);
}

class LaneRecoveryWait : public ::testing::Test {
 protected:
  LaneRecoveryServices services() {
    // The windows the node had learned of both ports: a recovered lane's is dropped.
    windows_.store(18080, 8192);
    windows_.store(18099, 8192);
    return {http_, clock_, env_, &windows_, [this](uint16_t) { return lane_.url(); }};
  }

  log::Capture capture_;
  ManualClock clock_;
  HttpClient http_{clock_};
  MapEnv env_{{"SIVO_OPERATOR_LANE_RECOVERY_WAIT_SECS", "10"}};
  std::atomic<int> answers_{0};
  std::atomic<int> recover_after_{3};
  StubHttpServer lane_{[this](const StubRequest&, StubConnection& c) {
    if (++answers_ < recover_after_) {
      c.send_response(503, "application/json", R"({"error":"loading"})");
    } else {
      c.send_response(200, "application/json", R"({"data":[{"id":"other.gguf"},{"model":"Qwen3-8B.gguf"}]})");
    }
  }};
  lanes::LaneWindowCache windows_;
};

TEST_F(LaneRecoveryWait, RecoversWhenTheLaneServesTheModelAgain) {
  auto s = services();
  EXPECT_EQ(
      wait_for_operator_lane_recovery(s, "llama-server/qwen3-8b.gguf", "request timeout", "boom", 18080),
      std::nullopt);
  EXPECT_EQ(windows_.lookup(18080), std::nullopt);
  EXPECT_EQ(windows_.lookup(18099), 8192u) << "only the recovered port is forgotten";
  EXPECT_EQ(clock_.sleeps(), (std::vector<Clock::Duration>{1s, 1s}));
  EXPECT_TRUE(
      capture_.contains("[OperatorLlamaRecovery] port 18080 local lane interrupted (request timeout); "
                        "restart requested/killed=0; "
                        "waiting up to 10s for recovery"));
  EXPECT_TRUE(capture_.contains(
      "[OperatorLlamaRecovery] port 18080 recovered and serves llama-server/qwen3-8b.gguf after 3 probe(s)"));
}

TEST_F(LaneRecoveryWait, GivesUpAtTheDeadlineWithBothTexts) {
  recover_after_ = 1000;
  auto s = services();
  const auto failure =
      wait_for_operator_lane_recovery(s, "qwen3-8b.gguf", "connection failure", "refused", 18099);
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(
      *failure,
      "OpenAI-compatible endpoint on port 18099 failed during connection failure: refused. local "
      "llama-server "
      "lane on port 18099 did not recover within 10s after connection failure; completed work, if any, was "
      "preserved and the operator reported this failure instead of silently waiting");
  EXPECT_EQ(windows_.lookup(18099), 8192u) << "a lane that did not recover keeps its window";
  EXPECT_GE(answers_.load(), 10);
  EXPECT_LE(answers_.load(), 11);
}

}  // namespace
}  // namespace sivo::operator_
