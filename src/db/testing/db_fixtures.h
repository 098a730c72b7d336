// Test helpers for this folder: a temporary folder removed at the end, a freshly opened database
// file in it (alone or with two accounts), and small raw-SQL helpers for looking at what the
// stores wrote.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/request_context.h"
#include "core/testing/temp_dir.h"
#include "db/database.h"
#include "db/statement.h"
#include "db/stores/users.h"

namespace sivo::db::testing {

using sivo::testing::TempDir;

inline std::shared_ptr<Database> open_or_die(const std::string& path) {
  auto db = Database::open(path);
  if (!db) throw std::runtime_error("open failed: " + db.error().message);
  return *db;
}

// A test with a freshly opened database file in its own temporary folder.
class FreshDbTest : public ::testing::Test {
 protected:
  TempDir dir_;
  std::shared_ptr<Database> db_ = open_or_die(dir_.file("sivora.db"));
};

// A fresh database file with two accounts, "owner" and "other", and a request context for each.
struct TwoAccountDb {
  TempDir dir;
  std::shared_ptr<Database> db = open_or_die(dir.file("sivora.db"));
  RequestContext owner;
  RequestContext other;

  TwoAccountDb() {
    owner.account_id = get_or_create_user_id(*db, "owner").value();
    other.account_id = get_or_create_user_id(*db, "other").value();
  }
};

// Runs fixed SQL and fails the test on error.
inline void exec_ok(sqlite3* c, const std::string& sql) {
  auto status = exec_batch(c, sql);
  ASSERT_TRUE(status.has_value()) << sql << ": " << status.error().message;
}

// The first column of the first row as an integer (-1 when there is no row or on error).
inline int64_t query_int(sqlite3* c, const std::string& sql) {
  auto stmt = Statement::prepare(c, sql);
  if (!stmt) return -1;
  auto row = stmt->step();
  return row && *row ? stmt->column_int64(0) : -1;
}

// The first column of the first row as text ("<none>" when there is no row or on error).
inline std::string query_text(sqlite3* c, const std::string& sql) {
  auto stmt = Statement::prepare(c, sql);
  if (!stmt) return "<error: " + stmt.error().message + ">";
  auto row = stmt->step();
  return row && *row ? stmt->column_text(0) : "<none>";
}

// The two above over a database's own connection, taken under its lock.
inline int64_t query_int(Database& db, const std::string& sql) {
  auto guard = db.lock_database_connection();
  return query_int(guard.get(), sql);
}
inline std::string query_text(Database& db, const std::string& sql) {
  auto guard = db.lock_database_connection();
  return query_text(guard.get(), sql);
}

// Every value of the first column, in query order.
inline std::vector<std::string> query_column(sqlite3* c, const std::string& sql) {
  std::vector<std::string> out;
  auto stmt = Statement::prepare(c, sql);
  if (!stmt) return out;
  while (true) {
    auto row = stmt->step();
    if (!row || !*row) break;
    out.push_back(stmt->column_text(0));
  }
  return out;
}

// Column names of a table in their stored order.
inline std::vector<std::string> table_columns(sqlite3* c, const std::string& table) {
  return query_column(c, "SELECT name FROM pragma_table_info('" + table + "')");
}

}  // namespace sivo::db::testing
