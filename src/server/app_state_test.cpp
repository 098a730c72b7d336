#include "server/app_state.h"

#include <gtest/gtest.h>

#include "lanes/lane_runtime_state.h"
#include "server/presence.h"

namespace sivo::server {
namespace {

TEST(AppStateTest, StartValues) {
  AppStateInit init;
  init.device_id = "d";
  init.lanes =
      std::make_shared<lanes::LaneRuntimeState>(lanes::LanePorts{.main = 18080, .operator_lane = 18081});
  init.port = 18000;
  AppState s(std::move(init));

  const CompanionState buddy = s.companion.snapshot();
  EXPECT_EQ(buddy.name, "Sivo");
  EXPECT_EQ(buddy.mood, "happy");
  EXPECT_EQ(buddy.personality, "helpful");
  EXPECT_EQ(buddy.avatar, "robot");
  EXPECT_EQ(buddy.level, 1u);
  EXPECT_EQ(
      buddy.xp + buddy.streak_days + buddy.messages_today + buddy.tasks_completed + buddy.total_messages, 0u);
  EXPECT_TRUE(buddy.achievements.empty());

  EXPECT_EQ(s.next_swarm_job_id.snapshot(), 1u);
  EXPECT_TRUE(s.swarm_jobs.snapshot().empty());
  const DaemonState daemon = s.daemon_state.snapshot();
  EXPECT_FALSE(daemon.running);
  EXPECT_EQ(daemon.started_at, 0u);
  EXPECT_TRUE(daemon.task_last_run.empty());
  EXPECT_EQ(s.presence.snapshot().power_mode, "foreground_ready");
  EXPECT_TRUE(s.workspace_roots.empty());
  EXPECT_FALSE(s.public_endpoint.has_value());
  EXPECT_EQ(s.jwt_secret, "");
  EXPECT_FALSE(s.operator_job_worker_started.load());
  EXPECT_TRUE(s.proactive_enabled.load());
  EXPECT_EQ(s.lanes->ports.operator_lane, 18081);
  EXPECT_EQ(s.app_events.receiver_count(), 0u);
}

TEST(AppStateTest, GuardedMembersAreSharedByEveryHandle) {
  auto state = build_app_state(AppStateInit{});
  std::shared_ptr<AppState> other = state;
  other->swarm_jobs.write([](auto& jobs) { jobs[7] = {{"id", 7}}; });
  EXPECT_EQ(state->swarm_jobs.read([](const auto& jobs) { return jobs.count(7); }), 1u);
}

// Each state keeps its own start values, event channel and lane records: a second state built in
// the same process changes nothing of the first.
TEST(AppStateTest, TwoStatesShareNothing) {
  AppStateInit first_init;
  first_init.lanes =
      std::make_shared<lanes::LaneRuntimeState>(lanes::LanePorts{.main = 18080, .operator_lane = 0});
  first_init.canonical_port = 18000;
  first_init.start_time_ms = 1'000;
  auto first = build_app_state(std::move(first_init));
  AppStateInit second_init;
  second_init.lanes =
      std::make_shared<lanes::LaneRuntimeState>(lanes::LanePorts{.main = 19090, .operator_lane = 0});
  second_init.canonical_port = 18001;
  second_init.start_time_ms = 2'000;
  auto second = build_app_state(std::move(second_init));

  EXPECT_EQ(first->start_time_ms, 1'000);
  EXPECT_EQ(first->lanes->ports.main, 18080);
  EXPECT_EQ(first->canonical_port, 18000);
  EXPECT_EQ(second->start_time_ms, 2'000);
  EXPECT_EQ(second->canonical_port, 18001);

  AppEventReceiver rx = first->app_events.subscribe();
  EXPECT_EQ(second->app_events.send({{"type", "ping"}}), 0u);
  EXPECT_EQ(first->app_events.send({{"type", "ping"}}), 1u);
  EXPECT_EQ(rx.try_recv().event["type"], "ping");

  first->app_event_internal_receivers.store(1);
  EXPECT_EQ(second->app_event_internal_receivers.load(), 0u);

  ASSERT_NE(first->lanes, second->lanes);
  first->lanes->readiness.update(18080, [](lanes::LaneReadinessRecord& r) { r.model = "m"; });
  EXPECT_TRUE(second->lanes->readiness.records().empty());

  // A route action one node records is not in the other's list, and a project lock one node
  // holds is not in the other's table.
  auth::record_route_audit_entry(nullptr, &first->route_audit, "api", "permissions_bypass", "enabled=true",
                                 1);
  EXPECT_EQ(first->route_audit.newest(10).size(), 1u);
  EXPECT_TRUE(second->route_audit.newest(10).empty());
  {
    auto held = first->project_locks.lock({1, "shared-id"});
    EXPECT_EQ(first->project_locks.size(), 1u);
    EXPECT_EQ(second->project_locks.size(), 0u);
  }

  // A lane record handed in is the one the state keeps.
  auto shared = std::make_shared<lanes::LaneRuntimeState>();
  AppStateInit third_init;
  third_init.lanes = shared;
  EXPECT_EQ(build_app_state(std::move(third_init))->lanes, shared);
}

TEST(Presence, DefaultRecord) {
  const PhonePresenceState p = default_presence_record();
  EXPECT_EQ(p.power_mode, "foreground_ready");
  EXPECT_EQ(p.background_poll_secs, 60u);
  EXPECT_EQ(p.updated_at, 0u);
  EXPECT_FLOAT_EQ(p.battery_pct, 100.0f);
  EXPECT_TRUE(p.allow_talk_first);
  EXPECT_FALSE(p.allow_background_talk_first || p.battery_saver || p.backgrounded || p.low_battery || p.hot);
  EXPECT_TRUE(p.plugged);
  EXPECT_FALSE(presence_is_busy(p));
  EXPECT_TRUE(presence_allows_background(p));
}

TEST(Presence, BusyAndBackgroundTests) {
  struct Case {
    const char* name;
    void (*change)(PhonePresenceState&);
    bool busy;
    bool background;
  };
  const Case cases[] = {
      {"battery saver", [](PhonePresenceState& p) { p.battery_saver = true; }, true, false},
      {"low battery", [](PhonePresenceState& p) { p.low_battery = true; }, true, false},
      {"hot", [](PhonePresenceState& p) { p.hot = true; }, true, false},
      {"hidden, no background talk", [](PhonePresenceState& p) { p.backgrounded = true; }, true, false},
      {"hidden, background talk allowed",
       [](PhonePresenceState& p) {
         p.backgrounded = true;
         p.allow_background_talk_first = true;
       },
       false, false},
      {"unplugged at 20%",
       [](PhonePresenceState& p) {
         p.plugged = false;
         p.battery_pct = 20.0f;
       },
       false, true},
      {"unplugged at 19.5%",
       [](PhonePresenceState& p) {
         p.plugged = false;
         p.battery_pct = 19.5f;
       },
       false, false},
      {"plugged at 5%", [](PhonePresenceState& p) { p.battery_pct = 5.0f; }, false, true},
  };
  for (const auto& c : cases) {
    PhonePresenceState p = default_presence_record();
    c.change(p);
    EXPECT_EQ(presence_is_busy(p), c.busy) << c.name;
    EXPECT_EQ(presence_allows_background(p), c.background) << c.name;
  }
}

}  // namespace
}  // namespace sivo::server
