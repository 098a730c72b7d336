#include "db/stores/users.h"

#include <gtest/gtest.h>

#include "db/statement.h"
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

// The chat's name for a user: the account's own row even when its name is empty, the lowest id's
// row only when the account has none, and nothing without users.
TEST(Users, TheNameOfAnAccountOrOfTheFirstUser) {
  TempDir dir;
  auto db = open_or_die(dir.file("sivora.db"));
  EXPECT_EQ(find_username_or_first(*db, 1), std::nullopt) << "no users at all";
  {
    auto writer = db->lock_database_connection();
    for (const char* insert : {"INSERT INTO users (id, username) VALUES (3, 'Grace')",
                               "INSERT INTO users (id, username) VALUES (5, 'Ada')",
                               "INSERT INTO users (id, username) VALUES (7, '')"}) {
      auto stmt = Statement::prepare(writer.get(), insert);
      ASSERT_TRUE(stmt.has_value()) << insert;
      ASSERT_TRUE(stmt->run().has_value()) << insert;
    }
  }
  const struct {
    int64_t account;
    std::optional<std::string> name;
  } cases[] = {
      {5, "Ada"},    // the account's own row
      {9, "Grace"},  // no row: the lowest id's
      {7, ""},       // an empty name stays the account's
  };
  for (const auto& c : cases) EXPECT_EQ(find_username_or_first(*db, c.account), c.name) << c.account;
}

}  // namespace
}  // namespace sivo::db
