// Lane waits and call limits: health probes against a scripted loopback server, the bounded wait
// on an injected clock, the environment rules, the fallback model from real settings, the limits
// of an interactive provider call, the first-content watch and provider wait records.
#include "chat/turn/lane_waits.h"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "chat/turn/testing/turn_fixtures.h"
#include "core/testing/stub_http_server.h"
#include "db/settings_store.h"

namespace sivo::chat {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(LaneWaitsTest, ProbeIsReadyOnlyForA2xxHealthAnswer) {
  std::atomic<int> status{503};
  sivo::testing::StubHttpServer lane(
      [&](const sivo::testing::StubRequest& request, sivo::testing::StubConnection& c) {
        c.send_response(request.target == "/health" ? status.load() : 404, "application/json", "{}");
      });
  HttpClient client;
  EXPECT_FALSE(probe_lane_ready(client, lane.port()));
  status = 200;
  EXPECT_TRUE(probe_lane_ready(client, lane.port()));
  lane.stop();
  EXPECT_FALSE(probe_lane_ready(client, lane.port())) << "a refused connection is not ready";
}

TEST(LaneWaitsTest, WaitProbesEvery750msUntilReadyOrTheDeadline) {
  struct Case {
    int ready_on_probe;  // 0: never
    uint64_t seconds;
    bool ready;
    int probes;
  };
  const Case cases[] = {
      {1, 10, true, 1},  // ready at once: no sleep
      {4, 10, true, 4},  // three sleeps: 2.25 s
      {0, 0, false, 2},  // 0 seconds still sleeps once and probes again
      {0, 3, false, 5},  // 750 ms steps until 3 s have passed
  };
  for (const Case& c : cases) {
    ManualClock clock;
    int probes = 0;
    const bool ready = wait_for_lane_ready([&] { return ++probes == c.ready_on_probe; }, c.seconds, clock);
    EXPECT_EQ(ready, c.ready) << c.ready_on_probe << "/" << c.seconds;
    EXPECT_EQ(probes, c.probes) << c.ready_on_probe << "/" << c.seconds;
    EXPECT_EQ(clock.sleeps().size(), static_cast<size_t>(c.probes - 1));
    for (auto slept : clock.sleeps()) EXPECT_EQ(slept, milliseconds(750));
  }
}

TEST(LaneWaitsTest, AStoppingNodeEndsTheWaitBeforeTheNextProbe) {
  ManualClock clock;
  int probes = 0;
  bool stopping = false;
  // The node starts stopping during the second sleep: no third probe, and no sleep after it.
  const bool ready = wait_for_lane_ready(
      [&] {
        ++probes;
        return false;
      },
      180, clock,
      [&] {
        if (clock.sleeps().size() == 2) stopping = true;
        return stopping;
      });
  EXPECT_FALSE(ready);
  EXPECT_EQ(probes, 2);
  EXPECT_EQ(clock.sleeps().size(), 2u);
}

TEST(LaneWaitsTest, EnvironmentRulesOfTheWaits) {
  struct Case {
    const char* value;
    uint64_t reload_secs;
    seconds first_content;
  };
  const Case cases[] = {
      {nullptr, 180, seconds(240)}, {"2", 5, seconds(240)},    {"9999", 600, seconds(9999)},
      {"abc", 180, seconds(240)},   {"3", 5, seconds(240)},    {"1000", 600, seconds(1000)},
      {" 7 ", 7, seconds(7)},       {"-1", 180, seconds(240)},
  };
  ManualClock clock;
  const TurnAllowance unlimited{clock.steady_now(), std::chrono::hours(10)};
  for (const Case& c : cases) {
    MapEnv env;
    if (c.value) {
      env.set("SIVO_LOCAL_LANE_RELOAD_WAIT_SECS", c.value);
      env.set("SIVO_INTERACTIVE_FIRST_CONTENT_SECS", c.value);
    }
    EXPECT_EQ(lane_reload_wait_secs(env), c.reload_secs) << (c.value ? c.value : "unset");
    EXPECT_EQ(first_content_allowance(unlimited, clock, env), c.first_content)
        << (c.value ? c.value : "unset");
  }
}

// The intent-router lane is asked on the port its setting names, else on its usual one.
TEST(LaneWaitsTest, ThePrethinkLaneTakesItsPortFromTheSettings) {
  struct Case {
    const char* value;
    uint16_t port;
  } const cases[] = {{nullptr, 18096}, {" 19096 ", 19096}, {"0", 18096}, {"65536", 18096}, {"lane", 18096}};
  for (const Case& c : cases) {
    MapEnv env;
    if (c.value) env.set("SIVO_PRETHINK_LANE_PORT", c.value);
    EXPECT_EQ(prethink_lane_port(env), c.port) << (c.value ? c.value : "unset");
  }
}

TEST(LaneWaitsTest, FirstContentAllowanceIsNoLongerThanTheTurnHasLeft) {
  ManualClock clock;
  MapEnv env{{"SIVO_INTERACTIVE_FIRST_CONTENT_SECS", "1000"}};
  const TurnAllowance turn{clock.steady_now(), seconds(60)};
  clock.advance(seconds(45));
  EXPECT_EQ(first_content_allowance(turn, clock, env), seconds(15));
  clock.advance(seconds(30));
  EXPECT_EQ(first_content_allowance(turn, clock, env), seconds(0));

  const auto limits = interactive_call_limits(turn, clock, env);
  const auto again = interactive_call_limits(turn, clock, env);
  EXPECT_EQ(limits.max_attempts, 3);
  EXPECT_EQ(limits.retry_margin, milliseconds(1500));
  ASSERT_TRUE(limits.deadline.has_value());
  EXPECT_EQ(limits.deadline->allowance, seconds(60));
  EXPECT_EQ(limits.first_content_allowance, seconds(0));
  EXPECT_NE(limits.attempts_used, again.attempts_used) << "every call has its own attempt counter";
}

TEST(LaneWaitsTest, FirstContentWatchCountsDownThenAllowsLongChunks) {
  ManualClock clock;
  FirstContentWatch watch = start_first_content_watch(seconds(240), clock);
  EXPECT_EQ(first_content_remaining(watch, clock), seconds(180)) << "capped at 180 s";
  clock.advance(seconds(200));
  EXPECT_EQ(first_content_remaining(watch, clock), seconds(40));
  clock.advance(seconds(100));
  EXPECT_EQ(first_content_remaining(watch, clock), seconds(0));
  watch.content_seen = true;
  EXPECT_EQ(first_content_remaining(watch, clock), seconds(180));
}

TEST(LaneWaitsTest, ProviderWaitIsRecordedInWholeMillisecondsWithATrimmedLabel) {
  std::vector<ProviderWait> waits;
  record_provider_wait(waits, "  openai/gpt \n", std::chrono::microseconds(2'345'999), 120);
  ASSERT_EQ(waits.size(), 1u);
  EXPECT_EQ(waits[0].whole_ms, 2345u);
  EXPECT_EQ(waits[0].label, "openai/gpt");
  EXPECT_EQ(waits[0].first_answer_ms, 120u);
}

TEST(LaneWaitsTest, FallbackModelIsTheActiveModelWhenOneIsNamed) {
  testing::TurnDb t;
  EXPECT_EQ(fallback_chat_model(*t.db), "qwen3.5:0.8b");
  ASSERT_TRUE(db::upsert_setting(*t.db, nullptr, kOwnerAccountId, "active_model", "   "));
  EXPECT_EQ(fallback_chat_model(*t.db), "qwen3.5:0.8b");
  ASSERT_TRUE(db::upsert_setting(*t.db, nullptr, kOwnerAccountId, "active_model", " llama-3b.gguf "));
  EXPECT_EQ(fallback_chat_model(*t.db), "llama-3b.gguf");
}

}  // namespace
}  // namespace sivo::chat
