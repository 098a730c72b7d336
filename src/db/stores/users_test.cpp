#include "db/stores/users.h"

#include <gtest/gtest.h>

#include "db/testing/db_fixtures.h"

namespace sivo::db {
namespace {

using testing::open_or_die;
using testing::query_int;
using testing::TempDir;

TEST(Users, FirstCallCreatesLaterCallsFindTheSameRow) {
  TempDir dir;
  auto db = open_or_die(dir.file("sivora.db"));
  auto owner = get_or_create_user_id(*db, "owner");
  ASSERT_TRUE(owner.has_value()) << owner.error().message;
  EXPECT_EQ(*owner, 1);
  EXPECT_EQ(get_or_create_user_id(*db, "owner").value_or(-1), *owner);
  auto other = get_or_create_user_id(*db, "Owner");
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(*other, *owner) << "names are compared exactly";
  EXPECT_EQ(query_int(db->lock_database_connection().get(), "SELECT COUNT(*) FROM users"), 2);
  EXPECT_EQ(query_int(db->lock_database_connection().get(),
                      "SELECT COUNT(*) FROM users WHERE username = 'owner' AND created_at != ''"),
            1);
}

}  // namespace
}  // namespace sivo::db
