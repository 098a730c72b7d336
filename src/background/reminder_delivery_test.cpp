#include "background/reminder_delivery.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "background/proactive_delivery.h"
#include "background/testing/node_on_file.h"
#include "db/database.h"
#include "db/statement.h"
#include "db/stores/reminders.h"
#include "core/log.h"
#include "server/presence.h"

namespace sivo::background {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

template <class F>
bool reminders_wait_for(F done, std::chrono::milliseconds limit = 5s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return done();
}

struct ReminderFixture : testing::NodeOnFile {
  // A reminder of `user` due `ago` seconds before the clock's now.
  int64_t add_reminder(int64_t user, const std::string& text, int64_t ago) {
    auto writer = db->lock_database_connection();
    auto st = db::Statement::prepare(
        writer.get(), "INSERT INTO reminders (user_id, text, due_ts, created_ts) VALUES (?1, ?2, ?3, ?3)");
    EXPECT_TRUE(st.has_value());
    st->bind_in_order(user, text, unix_seconds(clock.system_now()) - ago);
    EXPECT_TRUE(st->run().has_value());
    return st->last_insert_rowid();
  }
  int64_t fired(int64_t user) {
    auto reader = db->lock_read_connection();
    auto st = db::Statement::prepare(reader.get(),
                                     "SELECT count(*) FROM reminders WHERE user_id = ?1 AND fired = 1");
    st->bind(1, user);
    EXPECT_TRUE(st->step().value_or(false));
    return st->column_int64(0);
  }
  void start_delivery() {
    ASSERT_TRUE(state->tasks->start(
        *runtime, clock, state,
        server::BackgroundTask{"run_reminder_delivery", 1, server::TaskStage::after_listening,
                               run_reminder_delivery}));
  }
  // Moves the clock on once the task sleeps (so its sleep counts from before the move).
  void advance_when_sleeping(std::chrono::seconds by) {
    ASSERT_TRUE(reminders_wait_for([&] {
      auto scope = state->tasks->scope("run_reminder_delivery");
      return scope && scope->sleeping();
    }));
    clock.advance(by);
  }
  // Waits until `count` proactive events have arrived and returns them.
  std::vector<json> collect(server::AppEventReceiver& rx, size_t count) {
    std::vector<json> got;
    reminders_wait_for([&] {
      auto more = drain(rx);
      got.insert(got.end(), more.begin(), more.end());
      return got.size() >= count;
    });
    return got;
  }
  // Every proactive event the receiver holds now.
  std::vector<json> drain(server::AppEventReceiver& rx) {
    std::vector<json> out;
    while (true) {
      auto got = rx.try_recv();
      if (got.status != server::AppEventReceived::Status::event) return out;
      // Each delivery also publishes its in-app notice; the proactive events are what is counted.
      if (got.event.value("type", "") == "sivo_proactive") out.push_back(got.event);
    }
  }

  ManualClock clock;
};

TEST_F(ReminderFixture, TwentyFiveDueRemindersFireTwentyThenFiveOldestFirstAndOtherAccountsWait) {
  // Due 100..76 s ago: the first added is the oldest.
  for (int i = 0; i < 25; ++i) add_reminder(1, "r" + std::to_string(i), 100 - i);
  add_reminder(2, "not yours", 500);
  add_reminder(1, "not yet", -3600);
  server::AppEventReceiver ui = state->app_events.subscribe();
  start_delivery();

  advance_when_sleeping(20s);
  ASSERT_TRUE(reminders_wait_for([&] { return fired(1) == 20; })) << fired(1);
  std::vector<json> first = collect(ui, 20);
  ASSERT_EQ(first.size(), 20u);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(first[i]["message"], "⏰ r" + std::to_string(i));
    EXPECT_EQ(first[i]["type"], "sivo_proactive");
    EXPECT_EQ(first[i]["kind"], "reminder");
    EXPECT_EQ(first[i]["urgency"], 3);
    EXPECT_EQ(first[i]["action"], "");
    EXPECT_EQ(first[i]["account_id"], 1);
    EXPECT_EQ(first[i]["id"], std::to_string(first[i]["ts_ms"].get<int64_t>()) + "-" +
                                  std::to_string(first[i]["seq"].get<uint64_t>()));
    EXPECT_EQ(first[i]["ts"], first[i]["ts_ms"].get<int64_t>() / 1000);
  }
  EXPECT_LT(first[0]["seq"].get<uint64_t>(), first[19]["seq"].get<uint64_t>());

  advance_when_sleeping(20s);
  ASSERT_TRUE(reminders_wait_for([&] { return fired(1) == 25; })) << fired(1);
  ASSERT_TRUE(reminders_wait_for([&] { return state->recent_proactive_events.snapshot().size() == 16; }));
  std::vector<json> second = collect(ui, 5);
  ASSERT_EQ(second.size(), 5u);
  EXPECT_EQ(second.front()["message"], "⏰ r20");
  EXPECT_EQ(second.back()["message"], "⏰ r24");
  // Another account's reminder and one not yet due stay unfired.
  EXPECT_EQ(fired(2), 0);
  advance_when_sleeping(20s);
  EXPECT_FALSE(reminders_wait_for([&] { return fired(1) > 25; }, 100ms));
  EXPECT_EQ(fired(2), 0);
}

TEST_F(ReminderFixture, WithoutAPageListeningADueReminderWaitsUntilOneConnects) {
  add_reminder(1, "stretch", 10);
  start_delivery();
  advance_when_sleeping(20s);
  EXPECT_FALSE(reminders_wait_for([&] { return fired(1) > 0; }, 100ms));
  advance_when_sleeping(20s);
  EXPECT_FALSE(reminders_wait_for([&] { return fired(1) > 0; }, 100ms));

  server::AppEventReceiver ui = state->app_events.subscribe();
  advance_when_sleeping(20s);
  ASSERT_TRUE(reminders_wait_for([&] { return fired(1) == 1; }));
  std::vector<json> got;
  ASSERT_TRUE(reminders_wait_for([&] {
    auto more = drain(ui);
    got.insert(got.end(), more.begin(), more.end());
    return !got.empty();
  }));
  EXPECT_EQ(got.front()["message"], "⏰ stretch");
}

TEST_F(ReminderFixture, AReminderAlreadyClaimedIsNotDeliveredTwice) {
  const int64_t id = add_reminder(1, "once", 5);
  auto due = db::read_due_reminders(*db, 1, unix_seconds(clock.system_now()), 20);
  ASSERT_TRUE(due.has_value());
  ASSERT_EQ(due->size(), 1u);
  // Two deliveries race for the same row: only the first claim wins.
  EXPECT_TRUE(db::claim_reminder(*db, id).value_or(false));
  EXPECT_FALSE(db::claim_reminder(*db, id).value_or(true));
  EXPECT_FALSE(db::claim_reminder(*db, id + 100).value_or(true));

  server::AppEventReceiver ui = state->app_events.subscribe();
  start_delivery();
  advance_when_sleeping(20s);
  EXPECT_FALSE(reminders_wait_for([&] { return !drain(ui).empty(); }, 100ms));
}

TEST_F(ReminderFixture, ADeliveryThatReachesNoListenerLeavesTheReminderDue) {
  add_reminder(1, "water the plants", 5);
  log::Capture capture;
  // A page is still counted as listening, but the channel has closed (the node is stopping): the
  // round runs and its delivery reaches nobody.
  server::AppEventReceiver ui = state->app_events.subscribe();
  state->app_events.close();
  start_delivery();
  advance_when_sleeping(20s);
  ASSERT_TRUE(reminders_wait_for([&] { return capture.contains("reached no page; it stays due"); }));
  EXPECT_EQ(fired(1), 0);
  EXPECT_FALSE(capture.contains("reminder fired #"));
}

TEST_F(ReminderFixture, WhileTheDeviceSavesPowerTheRoundsComeEveryTwoMinutesAsTheRouteSays) {
  struct Case {
    const char* what;
    void (*set)(server::PhonePresenceState&);
  };
  const Case cases[] = {
      {"battery saver", [](server::PhonePresenceState& p) { p.battery_saver = true; }},
      {"hidden", [](server::PhonePresenceState& p) { p.backgrounded = true; }},
      {"low battery", [](server::PhonePresenceState& p) { p.low_battery = true; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server::PhonePresenceState saving = server::default_presence_record();
    saving.updated_at = static_cast<uint64_t>(unix_seconds(clock.system_now()));
    c.set(saving);
    EXPECT_EQ(server::reminder_round_gap(saving), 120s);
  }
  EXPECT_EQ(server::reminder_round_gap(server::default_presence_record()), 20s);
  EXPECT_EQ(server::reminder_round_gap(std::nullopt), 20s);

  server::PhonePresenceState saver = server::default_presence_record();
  saver.updated_at = static_cast<uint64_t>(unix_seconds(clock.system_now()));
  saver.battery_saver = true;
  state->presence.write([&](server::PhonePresenceState& p) { p = saver; });
  add_reminder(1, "call back", 5);
  server::AppEventReceiver ui = state->app_events.subscribe();
  start_delivery();
  // 20 s is the gap of a device on mains: no round yet.
  advance_when_sleeping(20s);
  EXPECT_FALSE(reminders_wait_for([&] { return fired(1) > 0; }, 100ms));
  advance_when_sleeping(100s);
  ASSERT_TRUE(reminders_wait_for([&] { return fired(1) == 1; }));
  EXPECT_EQ(collect(ui, 1).front()["message"], "⏰ call back");
}

TEST(ProactiveDelivery, TheRecentBufferKeepsSixteenAndNothingOlderThanFortyFiveSeconds) {
  server::AppStateInit init;
  auto state = server::build_app_state(std::move(init));
  ProactiveCandidate c{"x", "", "k", ProactiveKind::check_in, 1};
  for (int i = 0; i < 20; ++i)
    deliver_proactive_message(*state, 1, c, "m" + std::to_string(i), 1'000'000 + i);
  auto recent = state->recent_proactive_events.snapshot();
  ASSERT_EQ(recent.size(), 16u);
  EXPECT_NE(recent.front().second.find("\"m4\""), std::string::npos);
  deliver_proactive_message(*state, 1, c, "late", 1'000'019 + 45'001);
  recent = state->recent_proactive_events.snapshot();
  ASSERT_EQ(recent.size(), 1u);
  EXPECT_NE(recent.front().second.find("\"late\""), std::string::npos);
  EXPECT_EQ(proactive_kind_name(ProactiveKind::return_hello), "return_hello");
  EXPECT_EQ(ui_listener_count(*state), 0u);
  auto rx = state->app_events.subscribe();
  EXPECT_EQ(ui_listener_count(*state), 1u);
  state->app_event_internal_receivers.store(1);
  EXPECT_EQ(ui_listener_count(*state), 0u);
}

}  // namespace
}  // namespace sivo::background
