#include "db/stores/sync_log.h"

#include <algorithm>

#include "db/statement.h"

namespace sivo::db {

int64_t max_sync_log_hlc(Database& db, const Clock& clock) {
  int64_t max_hlc = 0;
  {
    auto writer = db.lock_database_connection();
    if (auto stmt = Statement::prepare(writer.get(), "SELECT COALESCE(MAX(hlc), 0) FROM sync_log")) {
      auto row = stmt->step();
      if (row && *row) max_hlc = stmt->column_int64(0);
    }
  }
  const int64_t now = std::max<int64_t>(0, unix_millis(clock.system_now()));
  return std::max(now, max_hlc + 1);
}

Status append_sync_log(Database& db, const Clock& clock, std::string_view table_name, int64_t row_id,
                       std::string_view operation, std::string_view data, std::string_view device_id) {
  const int64_t hlc = max_sync_log_hlc(db, clock);
  auto writer = db.lock_database_connection();
  auto stmt = Statement::prepare(writer.get(),
                                 "INSERT INTO sync_log (table_name, row_id, operation, data, device_id, hlc) "
                                 "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, table_name).bind(2, row_id).bind(3, operation).bind(4, data).bind(5, device_id).bind(6, hlc);
  return stmt->run();
}

}  // namespace sivo::db
