#include "server/startup_pruning.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/log.h"
#include "core/time.h"
#include "db/testing/db_fixtures.h"

namespace sivo::server {
namespace {

using db::testing::exec_ok;
using db::testing::query_column;
using db::testing::query_int;

class StartupPruning : public db::testing::FreshDbTest {
 protected:
  void SetUp() override {
    owner_ = db::get_or_create_user_id(*db_, "owner").value();
  }
  void sql(const std::string& text) {
    auto w = db_->lock_database_connection();
    exec_ok(w.get(), text);
  }
  // `n` change-log rows created `days_ago` days ago.
  void add_sync_rows(int n, int days_ago) {
    sql(fmt::format(
        "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < {}) "
        "INSERT INTO sync_log (table_name, row_id, operation, created_at) "
        "SELECT 'messages', i, 'insert', datetime('now', '-{} days') FROM k",
        n, days_ago));
  }
  void add_device(const std::string& id, const std::string& last_seen_sql) {
    sql(fmt::format("INSERT INTO devices (user_id, device_id, name, last_seen) VALUES ({}, '{}', '{}', {})", owner_,
                    id, id, last_seen_sql));
  }
  std::vector<std::string> devices() {
    auto w = db_->lock_database_connection();
    return query_column(w.get(), "SELECT device_id FROM devices ORDER BY device_id");
  }
  int64_t count(const std::string& query) { return query_int(*db_, query); }

  int64_t owner_ = 0;
  std::chrono::system_clock::time_point now_ = std::chrono::system_clock::now();
};

TEST_F(StartupPruning, SyncLogKeepsTheNewestRowsAndTheRetentionSetting) {
  const struct {
    const char* retention;  // nullptr: unset
    int64_t left;
  } cases[] = {
      {nullptr, 5000}, {"45", 5000}, {"abc", 5000}, {" 30 ", 5000}, {"0", 10000}, {"-3", 10000},
      // Beyond a signed 64-bit number: not a number of days, so the default.
      {"-99999999999999999999", 5000},
  };
  for (const auto& c : cases) {
    sql("DELETE FROM sync_log");
    add_sync_rows(10000, 60);
    MapEnv env;
    if (c.retention) env.set("SIVO_SYNC_LOG_RETENTION_DAYS", c.retention);
    log::Capture capture;
    prune_sync_log(*db_, env);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_log"), c.left) << (c.retention ? c.retention : "unset");
    // The kept rows are the newest ones.
    EXPECT_EQ(count("SELECT MAX(seq) - MIN(seq) + 1 FROM sync_log"), c.left);
    EXPECT_EQ(capture.contains(log::Stream::out, "[Sync] pruned 5000 sync_log row(s) older than"), c.left == 5000);
  }
}

// An active device keeps every change it has not seen yet; one gone for longer than the active
// window does not.
TEST_F(StartupPruning, SyncLogKeepsWhatAnActiveDeviceStillNeeds) {
  for (const char* sighting : {"-100 days", "-130 days"}) {
    sql("DELETE FROM sync_log; DELETE FROM devices");
    add_device("laptop", fmt::format("datetime('now', '{}')", sighting));
    add_sync_rows(10, 110);
    add_sync_rows(10, 90);
    add_sync_rows(5000, 0);
    prune_sync_log(*db_, MapEnv{});
    const int64_t left = count("SELECT COUNT(*) FROM sync_log");
    EXPECT_EQ(left, std::string(sighting) == "-100 days" ? 5010 : 5000) << sighting;
  }
}

TEST_F(StartupPruning, DeviceReapSparesThisDeviceAndLiveGrants) {
  add_device("fresh", "datetime('now', '-10 days')");
  add_device("never-seen", "NULL");
  add_device("stale", "datetime('now', '-200 days')");
  add_device("this-one", "datetime('now', '-400 days')");
  add_device("granted", "datetime('now', '-200 days')");
  add_device("granted-forever", "NULL");
  add_device("revoked", "datetime('now', '-200 days')");
  add_device("expired", "datetime('now', '-200 days')");
  const int64_t now = unix_seconds(now_);
  sql(fmt::format(
      "INSERT INTO device_grants (grant_id, user_id, device_id, expires_at, revoked_at) VALUES "
      "('g1', {0}, 'granted', {1}, 0), ('g2', {0}, 'granted-forever', 0, 0), ('g3', {0}, 'revoked', 0, {2}), "
      "('g4', {0}, 'expired', {2}, 0)",
      owner_, now + 3600, now - 60));
  log::Capture capture;
  reap_unseen_devices(*db_, MapEnv{}, "this-one", now_);
  EXPECT_EQ(devices(), (std::vector<std::string>{"fresh", "granted", "granted-forever", "this-one"}));
  EXPECT_TRUE(capture.contains(log::Stream::out, "[Sync] reaped 4 device row(s) not seen in 180d"));

  // A shorter window reaches further; 0 skips the step.
  reap_unseen_devices(*db_, MapEnv{{"SIVO_DEVICE_TTL_DAYS", "0"}}, "this-one", now_);
  EXPECT_EQ(devices().size(), 4u);
  reap_unseen_devices(*db_, MapEnv{{"SIVO_DEVICE_TTL_DAYS", "5"}}, "this-one", now_);
  EXPECT_EQ(devices(), (std::vector<std::string>{"granted", "granted-forever", "this-one"}));
}

TEST_F(StartupPruning, EmptyConversationShellsGoAfterTheirIdleTime) {
  sql(fmt::format(
      "INSERT INTO conversations (id, user_id, title, updated_at) VALUES "
      "(1, {0}, 'old empty', datetime('now', '-30 hours')), (2, {0}, 'young empty', datetime('now', '-23 hours')), "
      "(3, {0}, 'old with a message', datetime('now', '-900 days'))",
      owner_));
  sql("INSERT INTO messages (conversation_id, role, content) VALUES (3, 'user', 'hello')");
  log::Capture capture;
  prune_empty_conversations(*db_, MapEnv{});
  EXPECT_EQ(count("SELECT COUNT(*) FROM conversations WHERE id = 1"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM conversations"), 2);
  EXPECT_TRUE(capture.contains(log::Stream::out, "[Sync] pruned 1 empty conversation shell(s) idle >24h"));
  prune_empty_conversations(*db_, MapEnv{{"SIVO_EMPTY_CONVO_TTL_HOURS", "12"}});
  EXPECT_EQ(count("SELECT COUNT(*) FROM conversations"), 1);
}

TEST_F(StartupPruning, MissedOneOffTasksAreSwitchedOff) {
  const auto at = [&](std::chrono::minutes ago) {
    const int64_t t = unix_seconds(now_ - ago);
    const std::time_t secs = static_cast<std::time_t>(t);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return std::string("once:") + text;
  };
  using std::chrono::minutes;
  const struct {
    std::string schedule;
    const char* last_run;
    int enabled_after;
  } cases[] = {
      {at(minutes(61)), "NULL", 0},
      {at(minutes(59)), "NULL", 1},
      {at(minutes(600)), "'2024-01-01 00:00:00'", 1},  // it ran: never touched
      {"once:2020-01-01 10:00", "NULL", 1},          // not RFC 3339
      {"every:60", "NULL", 1},
  };
  for (size_t i = 0; i < std::size(cases); ++i)
    sql(fmt::format("INSERT INTO tasks (id, user_id, name, schedule, prompt, last_run) VALUES ({}, {}, 't', '{}', "
                    "'p', {})",
                    i + 1, owner_, cases[i].schedule, cases[i].last_run));
  log::Capture capture;
  disable_missed_one_off_tasks(*db_, now_);
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(count(fmt::format("SELECT enabled FROM tasks WHERE id = {}", i + 1)), cases[i].enabled_after)
        << cases[i].schedule;
  EXPECT_TRUE(capture.contains(
      log::Stream::out,
      "[Tasks] 1 one-off task(s) whose time had long passed were never run - marked missed, not pending"));
}

}  // namespace
}  // namespace sivo::server
