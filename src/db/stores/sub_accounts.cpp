#include "db/stores/sub_accounts.h"

#include "db/row_reading.h"
#include "db/statement.h"
#include "db/statement_run.h"

namespace sivo::db {

Result<std::vector<SubAccountRow>> list_sub_account_rows(Database& db, int64_t owner_id) {
  auto reader = db.lock_read_connection();
  auto select = Statement::prepare(reader.get(),
                                   "SELECT u.id, u.username, sa.created_at FROM sub_accounts sa "
                                   "JOIN users u ON sa.sub_user_id = u.id WHERE sa.owner_id = ?1");
  if (!select) return std::unexpected(select.error());
  select->bind(1, owner_id);
  std::vector<SubAccountRow> rows;
  if (Status read =
          each_row_checked(*select,
                           [&](const Statement& row) {
                             rows.push_back({row.column_int64(0), row.column_text(1), row.column_text(2)});
                           });
      !read)
    return std::unexpected(read.error());
  return rows;
}

Status link_sub_account(Database& db, int64_t owner_id, int64_t sub_user_id) {
  auto writer = db.lock_database_connection();
  return run_statement(writer.get(),
                       "INSERT OR IGNORE INTO sub_accounts (owner_id, sub_user_id, created_at) "
                       "VALUES (?1, ?2, datetime('now'))",
                       owner_id, sub_user_id);
}

Result<int64_t> unlink_sub_account(Database& db, int64_t owner_id, int64_t sub_user_id) {
  auto writer = db.lock_database_connection();
  auto remove =
      Statement::prepare(writer.get(), "DELETE FROM sub_accounts WHERE owner_id = ?1 AND sub_user_id = ?2");
  if (!remove) return std::unexpected(remove.error());
  remove->bind(1, owner_id).bind(2, sub_user_id);
  if (auto ran = remove->run(); !ran) return std::unexpected(ran.error());
  return remove->changes();
}

Result<bool> is_sub_account_of(Database& db, int64_t owner_id, int64_t sub_user_id) {
  auto writer = db.lock_database_connection();
  auto select = Statement::prepare(
      writer.get(), "SELECT 1 FROM sub_accounts WHERE owner_id = ?1 AND sub_user_id = ?2 LIMIT 1");
  if (!select) return std::unexpected(select.error());
  select->bind(1, owner_id).bind(2, sub_user_id);
  auto row = select->step();
  if (!row) return std::unexpected(row.error());
  return *row;
}

}  // namespace sivo::db
