#include "db/statement.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "db/like_pattern.h"
#include "db/row_reading.h"
#include "db/statement_run.h"
#include "db/testing/db_fixtures.h"

namespace sivo::db {
namespace {

using testing::open_or_die;
using testing::TempDir;

constexpr std::string_view kLookup = "SELECT value FROM settings WHERE user_id = ?1 AND key = ?2";

// The owner (id 1) with two settings: "a" is "one", "b" is "two".
void add_two_settings(sqlite3* c) {
  testing::exec_ok(c,
                   "INSERT INTO users (id, username, created_at) VALUES (1, 'owner', datetime('now'));"
                   "INSERT INTO settings (user_id, key, value) VALUES (1, 'a', 'one'), (1, 'b', 'two');");
}

TEST(CachedStatement, ReusedAcrossCallsWithFreshBindings) {
  TempDir tmp;
  auto db = open_or_die(tmp.file("s.db"));
  auto guard = db->lock_database_connection();
  add_two_settings(guard.get());
  sqlite3_stmt* first_handle = nullptr;
  {
    auto stmt = Statement::prepare_cached(guard, kLookup);
    ASSERT_TRUE(stmt.has_value());
    stmt->bind(1, 1).bind(2, "a");
    ASSERT_TRUE(*stmt->step());
    EXPECT_EQ(stmt->column_text(0), "one");
    first_handle = sqlite3_next_stmt(guard.get(), nullptr);
  }
  {
    // Back from the cache reset and unbound: an unbound key matches nothing.
    auto stmt = Statement::prepare_cached(guard, kLookup);
    ASSERT_TRUE(stmt.has_value());
    stmt->bind(1, 1);
    EXPECT_FALSE(*stmt->step());
  }
  {
    auto stmt = Statement::prepare_cached(guard, kLookup);
    stmt->bind(1, 1).bind(2, "b");
    ASSERT_TRUE(*stmt->step());
    EXPECT_EQ(stmt->column_text(0), "two");
  }
  EXPECT_EQ(guard.slot().statements.size(), 1u);
  EXPECT_EQ(guard.slot().statements.begin()->second.stmt, first_handle);
  EXPECT_FALSE(guard.slot().statements.begin()->second.in_use);
}

TEST(CachedStatement, NestedUseGetsItsOwnStatement) {
  TempDir tmp;
  auto db = open_or_die(tmp.file("s.db"));
  auto guard = db->lock_database_connection();
  add_two_settings(guard.get());
  auto outer = Statement::prepare_cached(guard, kLookup);
  outer->bind(1, 1).bind(2, "a");
  ASSERT_TRUE(*outer->step());
  auto inner = Statement::prepare_cached(guard, kLookup);
  ASSERT_TRUE(inner.has_value());
  inner->bind(1, 1).bind(2, "b");
  ASSERT_TRUE(*inner->step());
  EXPECT_EQ(inner->column_text(0), "two");
  EXPECT_EQ(outer->column_text(0), "one");  // the outer row is untouched
  EXPECT_EQ(guard.slot().statements.size(), 1u);
}

TEST(CachedStatement, BadSqlIsAnErrorAndNotCached) {
  TempDir tmp;
  auto db = open_or_die(tmp.file("s.db"));
  auto guard = db->lock_database_connection();
  auto stmt = Statement::prepare_cached(guard, "SELECT nope FROM missing_table");
  ASSERT_FALSE(stmt.has_value());
  EXPECT_NE(stmt.error().message.find("no such table"), std::string::npos);
  EXPECT_TRUE(guard.slot().statements.empty());
}

// Rows are read in order to the last one; a step that fails midway ends the reading, quietly for
// each_row and with SQLite's message for each_row_checked, the rows before it read either way.
TEST(RowReading, EveryRowInOrderAndAFailedStepEndsTheReading) {
  TempDir tmp;
  auto db = open_or_die(tmp.file("s.db"));
  auto guard = db->lock_database_connection();
  add_two_settings(guard.get());
  struct Case {
    const char* sql;
    std::vector<std::string> read;
    bool fails;
  };
  // abs() of the smallest integer overflows when its row is stepped to.
  const Case cases[] = {
      {"SELECT value FROM settings ORDER BY key", {"one", "two"}, false},
      {"SELECT value FROM settings WHERE key = 'none'", {}, false},
      {"SELECT abs(v) FROM (SELECT 7 AS v UNION ALL SELECT -9223372036854775807 - 1)", {"7"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    std::vector<std::string> quiet;
    auto first = Statement::prepare(guard.get(), c.sql);
    ASSERT_TRUE(first.has_value());
    each_row(*first, [&](const Statement& row) { quiet.push_back(row.column_text(0)); });
    EXPECT_EQ(quiet, c.read);

    std::vector<std::string> checked;
    auto second = Statement::prepare(guard.get(), c.sql);
    ASSERT_TRUE(second.has_value());
    const Status read =
        each_row_checked(*second, [&](const Statement& row) { checked.push_back(row.column_text(0)); });
    EXPECT_EQ(checked, c.read);
    EXPECT_EQ(read.has_value(), !c.fails);
    if (c.fails) {
      EXPECT_NE(read.error().message.find("overflow"), std::string::npos) << read.error().message;
    }
  }
}

// A lookup of one value: the first row's first column; none without a row, and none for a NULL
// where the text may be missing.
TEST(RowReading, FirstValueOfTheFirstRow) {
  TempDir tmp;
  auto db = open_or_die(tmp.file("s.db"));
  auto guard = db->lock_database_connection();
  add_two_settings(guard.get());
  const auto prepared = [&](const char* sql) {
    auto stmt = Statement::prepare(guard.get(), sql);
    EXPECT_TRUE(stmt.has_value()) << sql;
    return std::move(*stmt);
  };
  Statement count = prepared("SELECT COUNT(*), 99 FROM settings");
  EXPECT_EQ(first_int64(count), std::optional<int64_t>(2));
  Statement none = prepared("SELECT user_id FROM settings WHERE key = 'none'");
  EXPECT_EQ(first_int64(none), std::nullopt);
  Statement text = prepared("SELECT value FROM settings ORDER BY key DESC");
  EXPECT_EQ(first_text(text), std::optional<std::string>("two"));
  Statement no_text = prepared("SELECT value FROM settings WHERE key = 'none'");
  EXPECT_EQ(first_text(no_text), std::nullopt);
  Statement null_text = prepared("SELECT NULL");
  EXPECT_EQ(first_if_text(null_text), std::nullopt);
  Statement some_text = prepared("SELECT value FROM settings WHERE key = 'a'");
  EXPECT_EQ(first_if_text(some_text), std::optional<std::string>("one"));
}

// One statement run for its effect: the values bound to ?1..?N in order; a statement that cannot
// be prepared, or whose step fails, gives SQLite's message.
TEST(RunStatement, BindsInOrderAndGivesTheFailureOfItsPreparingOrItsStep) {
  TempDir tmp;
  auto db = open_or_die(tmp.file("s.db"));
  auto guard = db->lock_database_connection();
  add_two_settings(guard.get());
  constexpr std::string_view kInsert = "INSERT INTO settings (user_id, key, value) VALUES (?1, ?2, ?3)";
  ASSERT_TRUE(run_statement(guard.get(), kInsert, int64_t{1}, std::string_view("c"), std::string("three")));
  auto read = Statement::prepare(guard.get(), kLookup);
  ASSERT_TRUE(read.has_value());
  read->bind(1, 1).bind(2, "c");
  EXPECT_EQ(first_text(*read), std::optional<std::string>("three"));

  const Status repeated = run_statement(guard.get(), kInsert, int64_t{1}, std::string_view("a"), "again");
  ASSERT_FALSE(repeated.has_value()) << "(user_id, key) is unique";
  EXPECT_NE(repeated.error().message.find("UNIQUE"), std::string::npos) << repeated.error().message;
  const Status unknown = run_statement(guard.get(), "DELETE FROM missing_table WHERE id = ?1", int64_t{1});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_NE(unknown.error().message.find("no such table"), std::string::npos) << unknown.error().message;
}

// A key bound as an escaped prefix matches the keys that begin with it as written: the wildcards
// and the escape character in it are plain characters, whatever follows them.
TEST(LikeEscaped, APrefixWithWildcardsMatchesOnlyAsWritten) {
  TempDir tmp;
  auto db = open_or_die(tmp.file("s.db"));
  auto guard = db->lock_database_connection();
  testing::exec_ok(guard.get(),
                   "INSERT INTO users (id, username, created_at) VALUES (1, 'owner', datetime('now'));"
                   "INSERT INTO settings (user_id, key, value) VALUES (1, '50%_off', 'a'), (1, '50xyoff', 'b'),"
                   " (1, 'c:\\dir', 'c'), (1, 'c:xdir', 'd'), (1, '50%_off later', 'e');");
  struct Case {
    std::string_view prefix;
    std::vector<std::string> values;
  };
  const Case cases[] = {
      {"50%_", {"a", "e"}},
      {"50%_off", {"a", "e"}},
      {"c:\\", {"c"}},
      {"50x", {"b"}},
      {"%", {}},
  };
  for (const Case& c : cases) {
    auto stmt = Statement::prepare(guard.get(),
                                   "SELECT value FROM settings WHERE key LIKE ?1 ESCAPE '\\' ORDER BY value");
    ASSERT_TRUE(stmt.has_value());
    stmt->bind(1, like_escaped(c.prefix) + "%");
    std::vector<std::string> seen;
    while (*stmt->step()) seen.push_back(stmt->column_text(0));
    EXPECT_EQ(seen, c.values) << c.prefix;
  }
}

}  // namespace
}  // namespace sivo::db
