// The screen-awareness probes that decide without a screen or a model: the power gate, the GPU
// reading, and how an offer is cleaned.
#include "background/screen_awareness.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>

#include "core/log.h"
#include "core/testing/run_awaitable.h"
#include "core/testing/stub_http_server.h"
#include "core/testing/temp_dir.h"
#include "db/settings_store.h"
#include "db/testing/db_fixtures.h"
#include "lanes/engine_turn_gate.h"
#include "lanes/lane_runtime_state.h"
#include "server/app_state.h"
#include "server/presence.h"

namespace sivo::background {
namespace {

TEST(ScreenAwareness, PowerGateNeedsMainsOrThirtyPercentAndNothingHeld) {
  server::PhonePresenceState p = server::default_presence_record();
  p.plugged = false;
  p.battery_pct = 29.9f;
  EXPECT_FALSE(screen_awareness_power_ok(p));
  p.battery_pct = 30.0f;
  EXPECT_TRUE(screen_awareness_power_ok(p));
  p.plugged = true;
  p.battery_saver = true;
  EXPECT_FALSE(screen_awareness_power_ok(p));
  p.battery_saver = false;
  p.hot = true;
  EXPECT_FALSE(screen_awareness_power_ok(p));
}

TEST(ScreenAwareness, GpuReadingTakesTheBusiestParseableLine) {
  EXPECT_EQ(highest_gpu_utilisation("12\n 80 \nx\n"), 80u);
  EXPECT_EQ(highest_gpu_utilisation("7"), 7u);
  EXPECT_FALSE(highest_gpu_utilisation("N/A\n\n"));
  EXPECT_FALSE(highest_gpu_utilisation(""));
}

TEST(ScreenAwareness, OffersAreTheLastLineWithoutQuotesOrNothing) {
  EXPECT_EQ(clean_screen_offer("Sure.\n\n\"Want me to summarise this page?\""),
            "Want me to summarise this page?");
  EXPECT_FALSE(clean_screen_offer("none"));
  EXPECT_FALSE(clean_screen_offer("**NONE**"));
  EXPECT_FALSE(clean_screen_offer("   \n  "));
  EXPECT_FALSE(clean_screen_offer(std::string(201, 'a')));
  EXPECT_TRUE(clean_screen_offer(std::string(200, 'a')));
}

// The offer is asked of the main lane only in its turn on the engine: while other work holds the
// engine past the request's limit nothing is sent and there is no offer, and once the engine is free
// the lane's offer comes back.
TEST(ScreenAwareness, TheOfferWaitsItsTurnOnTheMainLane) {
  std::mutex mutex;
  size_t asked = 0;
  sivo::testing::StubHttpServer lane([&](const sivo::testing::StubRequest&, sivo::testing::StubConnection& c) {
    {
      std::lock_guard lock(mutex);
      ++asked;
    }
    c.send_response(200, "application/json",
                    R"({"choices":[{"message":{"content":"Want me to tidy this list?","role":"assistant"}}]})");
  });
  const auto sent = [&] {
    std::lock_guard lock(mutex);
    return asked;
  };
  sivo::testing::TempDir dir;
  server::AppStateInit init;
  init.database = db::testing::open_or_die(dir.file("sivora.db"));
  init.lanes = std::make_shared<lanes::LaneRuntimeState>(lanes::LanePorts{.main = lane.port()});
  const std::shared_ptr<server::AppState> state = server::build_app_state(std::move(init));
  lanes::EngineTurnGate& gate = *state->lanes->turn_gates.gate(lane.port());
  {
    const std::optional<lanes::EngineTurn> busy = gate.try_acquire(lanes::EngineClaim::whole_port());
    ASSERT_TRUE(busy && busy->held());
    log::Capture capture;
    EXPECT_FALSE(sivo::testing::run_awaitable(
        compose_screen_offer(*state, "editing a list", std::chrono::milliseconds(30))));
    EXPECT_TRUE(capture.contains("[WorldSense] the lane on port " + std::to_string(lane.port()) +
                                 " gave no turn within 30 ms"));
    EXPECT_EQ(sent(), 0u) << "no prompt reaches an engine that is taken";
  }
  EXPECT_EQ(sivo::testing::run_awaitable(compose_screen_offer(*state, "editing a list")),
            "Want me to tidy this list?");
  EXPECT_EQ(sent(), 1u);
  EXPECT_EQ(gate.holding(), 0u) << "the turn is given back once the answer is read";
}

// What the stored rows read as: only "1" and "true" switch the feature on, numbers are trimmed
// and may carry a "+", the interval is held to 20..3600 and falls back to 60, and every account
// keeps its own rows.
TEST(ScreenAwareness, StoredRowsReadAsTheirEffectiveValues) {
  sivo::testing::TempDir dir;
  auto db = db::testing::open_or_die(dir.file("sivora.db"));
  ASSERT_EQ(db::get_or_create_user_id(*db, "owner").value(), 1);
  const int64_t other = db::get_or_create_user_id(*db, "other").value();
  ASSERT_NE(other, 1);
  const auto store = [&](const char* key, const char* value) {
    ASSERT_TRUE(db::upsert_setting(*db, nullptr, 1, key, value).has_value());
  };
  struct Switch {
    const char* stored;
    bool on;
  };
  for (const Switch& c : {Switch{"1", true}, Switch{"true", true}, Switch{"TRUE", false}, Switch{" 1", false},
                          Switch{"yes", false}, Switch{"0", false}}) {
    store("screen_awareness_enabled", c.stored);
    EXPECT_EQ(read_screen_awareness_enabled(*db, 1), c.on) << c.stored;
  }
  store("screen_awareness_enabled", "1");
  EXPECT_FALSE(read_screen_awareness_enabled(*db, other)) << "another account's rows are its own";
  struct Interval {
    const char* stored;
    uint64_t secs;
  };
  for (const Interval& c : {Interval{" 45 ", 45}, Interval{"+90", 90}, Interval{"10", 20}, Interval{"99999", 3600},
                            Interval{"ten", 60}, Interval{"-5", 60}, Interval{"", 60},
                            Interval{"99999999999999999999999", 60}}) {
    store("screen_awareness_interval_secs", c.stored);
    EXPECT_EQ(read_screen_awareness_interval(*db, 1), c.secs) << c.stored;
  }
  store("screen_awareness_interval_secs", "300");
  EXPECT_EQ(read_screen_awareness_interval(*db, other), 60u);
  store("screen_awareness_paused_until", "123");
  const nlohmann::json config = screen_awareness_config_json(*db, 1, 500);
  EXPECT_EQ(config["snoozed_until"], 123) << "an expired snooze is still reported as stored";
  EXPECT_EQ(config["now"], 500);
  EXPECT_EQ(screen_awareness_config_json(*db, 1, -7)["now"], 0);
}

}  // namespace
}  // namespace sivo::background
