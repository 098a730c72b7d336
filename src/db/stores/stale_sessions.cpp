#include "db/stores/stale_sessions.h"

#include "core/text.h"
#include "db/statement.h"
#include "db/write_transaction.h"

namespace sivo::db {

Result<std::vector<InterruptedSession>> reap_stale_operator_sessions(Database& db, std::string_view device_id,
                                                                     uint64_t gap_secs) {
  constexpr std::string_view kLabel = "reap_stale_local_operator_sessions";
  const std::string device(text::trim(device_id));
  const std::string limit = "-" + std::to_string(gap_secs) + " seconds";
  std::vector<InterruptedSession> out;
  auto writer = db.lock_database_connection();
  WriteTransaction tx(writer);
  if (!tx.began()) return fail(std::string(kLabel) + "/query: could not begin");
  auto select = Statement::prepare(
      writer.get(),
      "SELECT s.id, COALESCE(s.conversation_id, 0) FROM operator_sessions s WHERE lower(s.status) IN "
      "('running', 'queued') AND (s.device_id = ?1 OR s.device_id = 'local') AND datetime(COALESCE((SELECT "
      "MAX(e.created_at) FROM operator_events e WHERE e.session_id = s.id), s.created_at)) < datetime('now', "
      "?2) ORDER BY s.rowid");
  if (!select) return fail(std::string(kLabel) + "/query: " + select.error().message);
  select->bind(1, device).bind(2, limit);
  for (;;) {
    auto row = select->step();
    if (!row) return fail(std::string(kLabel) + "/select: " + row.error().message);
    if (!*row) break;
    out.push_back({select->column_text(0), select->column_int64(1)});
  }
  for (const auto& session : out) {
    auto update = Statement::prepare(writer.get(),
                                     "UPDATE operator_sessions SET status = 'interrupted', summary = ?2, "
                                     "updated_at = datetime('now') WHERE id = ?1 AND lower(status) IN "
                                     "('running', 'queued')");
    if (!update) return fail(std::string(kLabel) + "/update: " + update.error().message);
    update->bind(1, session.id).bind(2, kReaperUpdateSummary);
    if (auto ran = update->run(); !ran) return fail(std::string(kLabel) + "/update: " + ran.error().message);
  }
  if (auto done = tx.commit(); !done) return fail(std::string(kLabel) + "/update: " + done.error().message);
  return out;
}

}  // namespace sivo::db
