// The steer queue in the node's SQLite settings: a run takes its own account's queue of its
// conversation whole and leaves "[]"; another account's queue of the same conversation number
// stays where it is.
#include "operator/builder/steer_queue_store.h"

#include <gtest/gtest.h>

#include "core/testing/temp_dir.h"
#include "db/settings_document.h"
#include "db/settings_store.h"
#include "db/stores/users.h"
#include "operator/kernel/steer_queue.h"
#include "server/testing/server_fixtures.h"

namespace sivo::operator_::builder {
namespace {

TEST(SteerQueueStore, ARunTakesOnlyItsOwnAccountsQueue) {
  sivo::testing::TempDir dir;
  auto db = server::testing::open_db(dir.file("sivora.db"));
  db::SettingsKeyLocks locks;
  const int64_t owner = db::get_or_create_user_id(*db, "owner").value_or(0);
  const int64_t guest = db::get_or_create_user_id(*db, "guest").value_or(0);
  ASSERT_GT(owner, 0);
  ASSERT_GT(guest, owner);
  post_steer_message(*db, locks, owner, 7, "make it blue");
  post_steer_message(*db, locks, owner, 7, "and bigger");
  post_steer_message(*db, locks, guest, 7, "delete everything");

  EXPECT_EQ(take_steer_queue(*db, locks, owner, 7), (std::vector<std::string>{"make it blue", "and bigger"}));
  EXPECT_EQ(db::get_setting(*db, nullptr, owner, kernel::steer_queue_key(7)), "[]");
  EXPECT_TRUE(take_steer_queue(*db, locks, owner, 7).empty()) << "taken once";
  EXPECT_TRUE(take_steer_queue(*db, locks, owner, 8).empty()) << "another conversation's queue is empty";
  // The guest's text is for the guest's runs only, and still waits for them.
  EXPECT_EQ(take_steer_queue(*db, locks, guest, 7), std::vector<std::string>{"delete everything"});
}

TEST(SteerQueueStore, AnUnreadableQueueIsLeftAsItIs) {
  sivo::testing::TempDir dir;
  auto db = server::testing::open_db(dir.file("sivora.db"));
  db::SettingsKeyLocks locks;
  const int64_t owner = db::get_or_create_user_id(*db, "owner").value_or(0);
  ASSERT_TRUE(db::upsert_setting(*db, nullptr, owner, kernel::steer_queue_key(3), "{not json"));
  EXPECT_TRUE(take_steer_queue(*db, locks, owner, 3).empty());
  EXPECT_EQ(db::get_setting(*db, nullptr, owner, kernel::steer_queue_key(3)), "{not json");
}

}  // namespace
}  // namespace sivo::operator_::builder
