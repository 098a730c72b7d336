// Scheduled tasks and reminders on a real database file: views, accounts kept apart, updates and
// deletions of missing or foreign ids, and the account a reminder is stored under.
#include "db/stores/scheduled_tasks.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "db/stores/users.h"
#include "db/testing/db_fixtures.h"

namespace sivo::db {
namespace {

using testing::open_or_die;
using testing::query_text;
using testing::TempDir;

TEST(ScheduledTasks, ViewsAccountsUpdatesAndDeletes) {
  TempDir dir;
  auto db = open_or_die(dir.file("sivora.db"));
  RequestContext owner, other;
  owner.account_id = get_or_create_user_id(*db, "owner").value();
  other.account_id = get_or_create_user_id(*db, "other").value();
  const int64_t id = insert_task(*db, &owner, "daily", "0 9 * * *", "summarise").value();
  ASSERT_TRUE(insert_task(*db, &other, "theirs", "x", "y").has_value());

  auto list = list_scheduled_tasks(*db, &owner);
  ASSERT_TRUE(list.has_value()) << list.error().message;
  ASSERT_EQ(list->size(), 1u);
  const auto& view = (*list)[0];
  EXPECT_EQ(view["cron_expression"], "0 9 * * *");
  EXPECT_EQ(view["schedule"], view["cron_expression"]);
  EXPECT_EQ(view["task_prompt"], "summarise");
  EXPECT_FALSE(view.contains("prompt"));
  EXPECT_TRUE(view["last_run"].is_null());
  EXPECT_TRUE(view["last_run_at"].is_null());
  EXPECT_EQ(view["enabled"], true);

  auto updated = update_task(*db, &owner, id, "daily", "0 9 * * *", "summarise", false);
  ASSERT_TRUE(updated.has_value() && updated->has_value());
  EXPECT_EQ((**updated)["enabled"], false);
  EXPECT_FALSE(update_task(*db, &other, id, "n", "s", "p", true)->has_value());
  EXPECT_FALSE(delete_task(*db, &other, id).value());
  EXPECT_TRUE(delete_task(*db, &owner, id).value());
  EXPECT_FALSE(delete_task(*db, &owner, id).value());
}

// An update that changes nothing still answers the row as it stands (its last run kept), and a
// row that cannot be read as a task fails the listing and the update's read-back alike.
TEST(ScheduledTasks, UnchangedUpdateAnswersAndAnUnreadableRowFails) {
  TempDir dir;
  auto db = open_or_die(dir.file("sivora.db"));
  RequestContext owner;
  owner.account_id = get_or_create_user_id(*db, "owner").value();
  const int64_t id = insert_task(*db, &owner, "daily", "0 9 * * *", "summarise").value();
  auto writer_sql = [&](const std::string& sql) {
    ASSERT_EQ(sqlite3_exec(db->lock_database_connection().get(), sql.c_str(), nullptr, nullptr, nullptr),
              SQLITE_OK)
        << sql;
  };
  writer_sql("UPDATE tasks SET last_run = '2026-01-02 03:04:05' WHERE id = " + std::to_string(id));
  auto same = update_task(*db, &owner, id, "daily", "0 9 * * *", "summarise", true);
  ASSERT_TRUE(same.has_value() && same->has_value());
  EXPECT_EQ((**same)["id"], id);
  EXPECT_EQ((**same)["enabled"], true);
  EXPECT_EQ((**same)["last_run"], "2026-01-02 03:04:05");
  EXPECT_EQ((**same)["last_run_at"], (**same)["last_run"]);

  writer_sql("UPDATE tasks SET enabled = NULL WHERE id = " + std::to_string(id));
  EXPECT_FALSE(list_scheduled_tasks(*db, &owner).has_value());
  EXPECT_FALSE(read_task_row(*db, &owner, id).has_value());
}

TEST(Reminders, AccountOneMeansTheCurrentAccount) {
  TempDir dir;
  auto db = open_or_die(dir.file("sivora.db"));
  RequestContext other;
  (void)get_or_create_user_id(*db, "owner");
  other.account_id = get_or_create_user_id(*db, "other").value();
  ManualClock clock(std::chrono::system_clock::time_point(std::chrono::seconds(1'000)));
  const int64_t id = insert_reminder(*db, &other, clock, kOwnerAccountId, "call", 500, "user").value();
  EXPECT_EQ(
      query_text(db->lock_database_connection().get(),
                 "SELECT user_id || '|' || due_ts || '|' || created_ts || '|' || fired || '|' || source FROM "
                 "reminders WHERE id = " +
                     std::to_string(id)),
      std::to_string(other.account_id) + "|500|1000|0|user");
}

}  // namespace
}  // namespace sivo::db
