#include "db/stores/sub_accounts.h"

#include <gtest/gtest.h>

#include "db/stores/users.h"
#include "db/testing/db_fixtures.h"

namespace sivo::db {
namespace {

using testing::open_or_die;
using testing::query_int;
using testing::TempDir;

TEST(SubAccounts, LinksAreListedPerOwnerAndNotDoubled) {
  TempDir dir;
  auto db = open_or_die(dir.file("sivora.db"));
  const int64_t owner = get_or_create_user_id(*db, "owner").value();
  const int64_t kim = get_or_create_user_id(*db, "kim").value();
  const int64_t lee = get_or_create_user_id(*db, "lee").value();
  ASSERT_TRUE(link_sub_account(*db, owner, kim).has_value());
  ASSERT_TRUE(link_sub_account(*db, owner, kim).has_value()) << "an existing link is kept, not an error";
  ASSERT_TRUE(link_sub_account(*db, kim, lee).has_value());
  EXPECT_EQ(query_int(db->lock_database_connection().get(), "SELECT COUNT(*) FROM sub_accounts"), 2);

  auto rows = list_sub_account_rows(*db, owner);
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].id, kim);
  EXPECT_EQ((*rows)[0].username, "kim");
  EXPECT_FALSE((*rows)[0].added_at.empty());
  EXPECT_TRUE(list_sub_account_rows(*db, lee).value().empty());
}

}  // namespace
}  // namespace sivo::db
