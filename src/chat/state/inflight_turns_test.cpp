// The in-flight registry and the turn clock on an injected clock: registration and removal on
// every path, which handle "first_answer_frame" clears, provider marks, front-desk stamps, lane
// readiness counts, milestone read-outs and the first-answer deadline.
#include "chat/state/inflight_turns.h"

#include <gtest/gtest.h>

#include <optional>

#include "chat/state/turn_clock.h"
#include "core/time.h"

namespace sivo::chat {
namespace {

using std::chrono::milliseconds;

uint64_t unix_ms(const ManualClock& clock) { return static_cast<uint64_t>(unix_millis(clock.system_now())); }

TEST(InflightTurnsTest, GuardsCountStampAndRemoveTheirOwnHandle) {
  ManualClock clock;
  InflightTurnRegistry registry(clock);
  std::optional<InflightTurnGuard> a(registry.register_inflight_chat_turn());
  clock.advance(milliseconds(10));
  std::optional<InflightTurnGuard> b(registry.register_inflight_chat_turn());
  EXPECT_EQ(registry.inflight_count(), 2);
  EXPECT_EQ(registry.frontdesk_turns(), 2u);
  EXPECT_EQ(registry.frontdesk_last_ms(), unix_ms(clock));
  EXPECT_TRUE(a->handle()->awaiting_first_token());
  EXPECT_FALSE(a->handle()->provider());

  // The older one ends first; the newer handle is what stays listed.
  clock.advance(milliseconds(5));
  registry.clear_newest_awaiting_first_token();  // clears b
  a.reset();
  EXPECT_EQ(registry.inflight_count(), 1);
  EXPECT_EQ(registry.frontdesk_last_ms(), unix_ms(clock));
  auto turns = registry.inflight_turns();
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_FALSE(turns[0].awaiting_first_token);

  // A moved guard unregisters once.
  InflightTurnGuard moved(std::move(*b));
  b.reset();
  EXPECT_EQ(registry.inflight_count(), 1);
  { InflightTurnGuard gone(std::move(moved)); }
  EXPECT_EQ(registry.inflight_count(), 0);
  EXPECT_TRUE(registry.inflight_turns().empty());
}

TEST(InflightTurnsTest, FirstAnswerFrameClearsTheNewestWaitingTurnOncePerClock) {
  ManualClock clock;
  InflightTurnRegistry registry(clock);
  InflightTurnGuard older = registry.register_inflight_chat_turn();
  TurnClock older_clock(registry, clock, 60);
  InflightTurnGuard newer = registry.register_inflight_chat_turn();

  record_turn_milestone(older_clock, "first_answer_frame", 100);
  EXPECT_FALSE(newer.handle()->awaiting_first_token()) << "the newest waiting handle is cleared";
  EXPECT_TRUE(older.handle()->awaiting_first_token());

  record_turn_milestone(older_clock, "first_answer_frame", 200);
  EXPECT_TRUE(older.handle()->awaiting_first_token()) << "a second record on one clock changes nothing";
  EXPECT_EQ(find_turn_milestone(older_clock, "first_answer_frame"), 100u);

  TurnClock other_clock(registry, clock, 60);
  record_turn_milestone(other_clock, "first_answer_frame", 5);
  EXPECT_FALSE(older.handle()->awaiting_first_token());
}

TEST(InflightTurnsTest, ProviderMarkGoesToTheNewestLocalTurnAndFeedsTheReadings) {
  InflightTurnRegistry registry;
  InflightTurnGuard a = registry.register_inflight_chat_turn();
  InflightTurnGuard b = registry.register_inflight_chat_turn();
  registry.mark_newest_turn_provider();
  EXPECT_TRUE(b.handle()->provider());
  EXPECT_FALSE(a.handle()->provider());
  registry.mark_newest_turn_provider();
  EXPECT_TRUE(a.handle()->provider());
  auto turns = registry.inflight_turns();
  ASSERT_EQ(turns.size(), 2u);
  EXPECT_EQ(turns[1].backend, lanes::ModelBackend::provider);
  EXPECT_TRUE(turns[1].awaiting_first_token);
}

TEST(InflightTurnsTest, LaneReadinessIsCountedAsReadyOrNot) {
  ManualClock clock;
  InflightTurnRegistry registry(clock);
  lanes::LaneReadinessMap map;
  MapEnv env;
  map.update(18080, [&](lanes::LaneReadinessRecord& r) {
    r.ready_at_ms = unix_ms(clock);
    r.measurement = lanes::LaneTokenMeasurement{};
    r.measurement->measured_at_ms = unix_ms(clock);
  });
  const auto ready = registry.note_turn_lane_readiness(18080, map, env);
  const auto cold = registry.note_turn_lane_readiness(18081, map, env);
  EXPECT_EQ(ready.state, lanes::LaneReadinessState::ready);
  EXPECT_EQ(cold.state, lanes::LaneReadinessState::cold);
  EXPECT_EQ(registry.turns_arrived_ready(), 1u);
  EXPECT_EQ(registry.turns_arrived_not_ready(), 1u);
}

TEST(TurnClockTest, IdsCountFromT0AndMilestonesKeepTheFirstTime) {
  ManualClock clock;
  InflightTurnRegistry registry(clock);
  TurnClock first(registry, clock, 60);
  TurnClock second(registry, clock, 60);
  EXPECT_EQ(first.turn_id(), "t0");
  EXPECT_EQ(second.turn_id(), "t1");

  clock.advance(milliseconds(1234));
  mark_turn_milestone(first, "admission");
  clock.advance(milliseconds(100));
  mark_turn_milestone(first, "admission");
  EXPECT_EQ(find_turn_milestone(first, "admission"), 1234u);
  EXPECT_EQ(find_turn_milestone(first, "routing"), std::nullopt);
  EXPECT_EQ(first.allowance().allowance, std::chrono::seconds(60));
}

TEST(TurnClockTest, FirstAnswerDeadlineCountsTheFirstVisibleAnswer) {
  struct Case {
    std::optional<uint64_t> frame;
    std::optional<uint64_t> rendered;
    bool missed;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, true}, {2999, std::nullopt, false},
      {3000, std::nullopt, true},         {500, 3500, true},
      {std::nullopt, 10, false},
  };
  for (const Case& c : cases) {
    InflightTurnRegistry registry;
    ManualClock clock;
    TurnClock turn(registry, clock, 60);
    if (c.frame) record_turn_milestone(turn, "first_answer_frame", *c.frame);
    if (c.rendered) record_turn_milestone(turn, "first_rendered_content", *c.rendered);
    EXPECT_EQ(first_answer_deadline_missed(turn), c.missed)
        << c.frame.value_or(0) << " / " << c.rendered.value_or(0);
    EXPECT_EQ(first_visible_answer_ms(turn), c.rendered ? c.rendered : c.frame);
  }
}

TEST(TurnClockTest, ActiveTimeLeavesOutProviderWaitsAndNeverGoesBelowZero) {
  InflightTurnRegistry registry;
  ManualClock clock;
  TurnClock turn(registry, clock, 60);
  clock.advance(milliseconds(5000));
  turn.waits().push_back({100, 1500, "a"});
  turn.waits().push_back({std::nullopt, 1000, "b"});
  EXPECT_EQ(sum_turn_waits_ms(turn.waits()), 2500u);
  EXPECT_EQ(turn_active_ms(turn), 2500u);
  turn.waits().push_back({std::nullopt, 9000, "c"});
  EXPECT_EQ(turn_active_ms(turn), 0u);
}

TEST(TurnClockTest, TimingLineListsKnownMilestonesInRecordedOrder) {
  InflightTurnRegistry registry;
  ManualClock clock;
  TurnClock turn(registry, clock, 60);
  EXPECT_EQ(format_turn_milestones(turn), "nothing was marked");
  record_turn_milestone(turn, "deadline_missed", 3100);
  EXPECT_EQ(format_turn_milestones(turn), "nothing was marked") << "not a name the line knows";
  record_turn_milestone(turn, "routing", 40);
  record_turn_milestone(turn, "admission", 12);
  record_turn_milestone(turn, "done", 900);
  EXPECT_EQ(format_turn_milestones(turn), "routing=40 admission=12 done=900");
}

}  // namespace
}  // namespace sivo::chat
