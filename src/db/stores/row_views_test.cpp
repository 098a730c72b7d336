// Listing rows: every row a view reads is listed in query order, and a row it cannot read ends
// the listing with that row's error.
#include "db/stores/row_views.h"

#include <gtest/gtest.h>

#include "db/testing/db_fixtures.h"

namespace sivo::db {
namespace {

using nlohmann::json;

// The row's integer, or an error for a negative one.
Result<json> non_negative(const Statement& row) {
  const int64_t n = row.column_int64(0);
  if (n < 0) return fail("negative row " + std::to_string(n));
  return json(n);
}

class CollectRows : public testing::FreshDbTest {};

TEST_F(CollectRows, ListsEachRowOrStopsAtTheFirstUnreadableOne) {
  struct Case {
    const char* sql;
    json listed;        // null when the listing fails
    const char* error;  // the failure's message
  };
  const Case cases[] = {
      {"SELECT 3 UNION ALL SELECT 1 UNION ALL SELECT 2", json::array({3, 1, 2}), ""},
      {"SELECT 1 WHERE 0", json::array(), ""},
      {"SELECT 1 UNION ALL SELECT -4 UNION ALL SELECT -5", nullptr, "negative row -4"},
  };
  auto conn = db_->lock_database_connection();
  for (const auto& c : cases) {
    auto stmt = Statement::prepare(conn.get(), c.sql);
    ASSERT_TRUE(stmt.has_value()) << c.sql;
    auto listed = collect_rows(*stmt, non_negative);
    if (c.listed.is_null()) {
      ASSERT_FALSE(listed.has_value()) << c.sql;
      EXPECT_EQ(listed.error().message, c.error) << c.sql;
    } else {
      ASSERT_TRUE(listed.has_value()) << c.sql << ": " << listed.error().message;
      EXPECT_EQ(*listed, c.listed) << c.sql;
    }
  }
}

}  // namespace
}  // namespace sivo::db
