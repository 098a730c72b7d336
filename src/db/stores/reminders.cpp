#include "db/stores/reminders.h"

#include "db/database.h"
#include "db/statement.h"

namespace sivo::db {

Result<std::vector<DueReminder>> read_due_reminders(Database& db, int64_t user_id, int64_t now_unix,
                                                    int limit) {
  ConnectionGuard reader = db.lock_read_connection();
  auto st = Statement::prepare_cached(reader,
                                      "SELECT id, text FROM reminders WHERE user_id = ?1 AND fired = 0 AND "
                                      "due_ts <= ?2 ORDER BY due_ts ASC, id ASC "
                                      "LIMIT ?3");
  if (!st) return fail(st.error().message);
  st->bind_in_order(user_id, now_unix, static_cast<int64_t>(limit));
  std::vector<DueReminder> out;
  while (true) {
    auto row = st->step();
    if (!row) return fail(row.error().message);
    if (!*row) break;
    out.push_back(DueReminder{st->column_int64(0), st->column_text(1)});
  }
  return out;
}

Result<bool> claim_reminder(Database& db, int64_t id) {
  ConnectionGuard writer = db.lock_database_connection();
  auto st = Statement::prepare_cached(writer, "UPDATE reminders SET fired = 1 WHERE id = ?1 AND fired = 0");
  if (!st) return fail(st.error().message);
  st->bind(1, id);
  if (auto ran = st->run(); !ran) return fail(ran.error().message);
  return st->changes() == 1;
}

}  // namespace sivo::db
