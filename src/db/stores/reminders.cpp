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

Result<std::vector<PendingReminder>> list_pending_reminders(Database& db, int64_t user_id) {
  ConnectionGuard reader = db.lock_read_connection();
  auto st =
      Statement::prepare_cached(reader,
                                "SELECT id, text, due_ts, created_ts, fired, source FROM reminders WHERE "
                                "user_id = ?1 AND fired = 0 ORDER BY due_ts ASC, id ASC LIMIT ?2");
  if (!st) return fail(st.error().message);
  st->bind_in_order(user_id, static_cast<int64_t>(kPendingRemindersCap));
  std::vector<PendingReminder> out;
  while (true) {
    auto row = st->step();
    if (!row) return fail(row.error().message);
    if (!*row) break;
    out.push_back(PendingReminder{st->column_int64(0), st->column_text(1), st->column_int64(2),
                                  st->column_int64(3), st->column_int64(4) != 0, st->column_text(5)});
  }
  return out;
}

Result<bool> dismiss_reminder(Database& db, int64_t user_id, int64_t id) {
  ConnectionGuard writer = db.lock_database_connection();
  auto st =
      Statement::prepare_cached(writer, "UPDATE reminders SET fired = 1 WHERE user_id = ?1 AND id = ?2");
  if (!st) return fail(st.error().message);
  st->bind_in_order(user_id, id);
  if (auto ran = st->run(); !ran) return fail(ran.error().message);
  return st->changes() == 1;
}

}  // namespace sivo::db
