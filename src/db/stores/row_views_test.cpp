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

// One row per case through its view: "string or null" gives null only for NULL, and another kind
// than text fails the row; the full-text snippet and rank alone fall back (empty string, 0).
TEST_F(CollectRows, ViewsReadEachColumnAsItsTypeOrFailTheRow) {
  struct Case {
    const char* sql;
    bool full_text;     // the full-text search hit view, else the message view
    const char* key;    // the key checked
    json value;         // its value; null with `fails` set when the row is unreadable
    bool fails = false;
  };
  const Case cases[] = {
      {"SELECT 1, 'user', 'hi', 't', NULL", false, "attachments", nullptr},
      {"SELECT 1, 'user', 'hi', 't', ''", false, "attachments", ""},
      {"SELECT 1, 'user', 'hi', 't', '[1]'", false, "attachments", "[1]"},
      {"SELECT 1, 'user', 'hi', 't', 5", false, "attachments", nullptr, true},
      {"SELECT NULL, 'user', 'hi', 't', NULL", false, "id", nullptr, true},
      {"SELECT 1, 2, 'T', 'user', 'snip', 't', -2.5", true, "score", -2.5},
      {"SELECT 1, 2, 'T', 'user', 'snip', 't', 'x'", true, "score", 0.0},
      {"SELECT 1, 2, 'T', 'user', 'snip', 't', 1e999", true, "score", 0.0},
      {"SELECT 1, 2, 'T', 'user', 7, 't', -1.0", true, "excerpt", ""},
      {"SELECT 1, 2, 'T', 'user', 'snip', 5, -1.0", true, "created_at", nullptr, true},
  };
  auto conn = db_->lock_database_connection();
  for (const auto& c : cases) {
    auto stmt = Statement::prepare(conn.get(), c.sql);
    ASSERT_TRUE(stmt.has_value()) << c.sql;
    auto listed = collect_rows(*stmt, c.full_text ? fts_search_hit_from_row : message_json_from_row);
    if (c.fails) {
      ASSERT_FALSE(listed.has_value()) << c.sql << ": " << *listed;
      EXPECT_NE(listed.error().message.find("Invalid column type"), std::string::npos) << c.sql;
      continue;
    }
    ASSERT_TRUE(listed.has_value()) << c.sql << ": " << listed.error().message;
    ASSERT_EQ(listed->size(), 1u) << c.sql;
    EXPECT_EQ((*listed)[0][c.key], c.value) << c.sql;
  }
}

}  // namespace
}  // namespace sivo::db
