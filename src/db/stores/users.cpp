#include "db/stores/users.h"

#include "db/row_reading.h"
#include "db/statement.h"

namespace sivo::db {

namespace {

// The id of the user named `username`, read on a connection the caller holds.
Result<std::optional<int64_t>> select_user_id(sqlite3* connection, std::string_view username) {
  auto select = Statement::prepare(connection, "SELECT id FROM users WHERE username = ?1");
  if (!select) return std::unexpected(select.error());
  select->bind(1, username);
  auto row = select->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<int64_t>{};
  return std::optional<int64_t>{select->column_int64(0)};
}

}  // namespace

Result<int64_t> get_or_create_user_id(Database& db, std::string_view username) {
  // One hold of the writer for both statements, so two callers cannot both insert.
  auto writer = db.lock_database_connection();
  auto found = select_user_id(writer.get(), username);
  if (!found) return std::unexpected(found.error());
  if (*found) return **found;

  auto insert = Statement::prepare(writer.get(),
                                   "INSERT INTO users (username, created_at) VALUES (?1, datetime('now'))");
  if (!insert) return std::unexpected(insert.error());
  insert->bind(1, username);
  if (auto status = insert->run(); !status) return std::unexpected(status.error());
  return insert->last_insert_rowid();
}

Result<std::optional<int64_t>> find_user_id(Database& db, std::string_view username) {
  auto writer = db.lock_database_connection();
  return select_user_id(writer.get(), username);
}

std::optional<std::string> find_username(Database& db, int64_t user_id) {
  auto reader = db.lock_read_connection();
  auto select = Statement::prepare(reader.get(), "SELECT username FROM users WHERE id = ?1");
  if (!select) return std::nullopt;
  select->bind(1, user_id);
  return first_text(*select);
}

namespace {

std::optional<std::string> first_name(ConnectionGuard& guard, std::string_view sql,
                                      std::optional<int64_t> id) {
  auto stmt = Statement::prepare_cached(guard, sql);
  if (!stmt) return std::nullopt;
  if (id) stmt->bind(1, *id);
  return first_text(*stmt);
}

}  // namespace

std::optional<std::string> find_username_or_first(Database& db, int64_t user_id) {
  auto guard = db.lock_read_connection();
  std::optional<std::string> name =
      first_name(guard, "SELECT COALESCE(username, '') FROM users WHERE id = ?1", user_id);
  if (!name)
    name =
        first_name(guard, "SELECT COALESCE(username, '') FROM users ORDER BY id ASC LIMIT 1", std::nullopt);
  return name;
}

}  // namespace sivo::db
