#include "db/stores/commitments.h"

#include "core/hash.h"
#include "core/text.h"
#include "db/row_reading.h"
#include "db/statement.h"

namespace sivo::db {
namespace {

std::string cut(std::string_view text) {
  return text::utf8_safe_cut_bytes(text::trim(text), kContinuityTextBytes);
}

}  // namespace

int64_t max_message_id(Database& db) {
  auto reader = db.lock_read_connection();
  auto stmt = Statement::prepare(reader.get(), "SELECT COALESCE(MAX(id), 0) FROM messages");
  if (!stmt) return 0;
  auto row = stmt->step();
  return row && *row ? stmt->column_int64(0) : 0;
}

std::vector<QueuedRead> next_queued_reads(Database& db, int64_t limit) {
  std::vector<QueuedRead> out;
  auto writer = db.lock_database_connection();
  auto gone = Statement::prepare(
      writer.get(), "DELETE FROM commitment_reads WHERE message_id NOT IN (SELECT id FROM messages)");
  if (gone) (void)gone->run();
  auto select =
      Statement::prepare(writer.get(),
                         "SELECT r.message_id, r.conversation_id, m.content FROM commitment_reads r JOIN "
                         "messages m ON m.id = r.message_id ORDER BY r.message_id LIMIT ?1");
  if (!select) return out;
  select->bind(1, limit);
  each_row(*select, [&](const Statement& row) {
    out.push_back({row.column_int64(0), row.column_int64(1), row.column_text(2)});
  });
  return out;
}

void finish_queued_read(Database& db, int64_t message_id) {
  auto writer = db.lock_database_connection();
  auto stmt = Statement::prepare(writer.get(), "DELETE FROM commitment_reads WHERE message_id = ?1");
  if (stmt) (void)stmt->bind(1, message_id).run();
}

std::string pinned_user_name(Database& db, int64_t account) {
  auto reader = db.lock_read_connection();
  auto stmt = Statement::prepare(
      reader.get(),
      "SELECT value FROM memory WHERE user_id = ?1 AND key = 'user_name' AND pinned = 1 ORDER BY id LIMIT 1");
  if (!stmt) return "";
  stmt->bind(1, account);
  auto row = stmt->step();
  return row && *row ? std::string(text::trim(stmt->column_text(0))) : std::string();
}

std::string continuity_key(std::string_view text) { return hash::fnv1a64_hex(text::to_lower(text)); }

Result<int64_t> record_promise(Database& db, const Promise& promise) {
  const std::string what = cut(promise.promise);
  const std::string key = continuity_key(what);
  auto writer = db.lock_database_connection();
  auto insert = Statement::prepare(writer.get(),
                                   "INSERT INTO commitments (user_id, conversation_id, promise_key, promise, "
                                   "owed_to, due, source, evidence) "
                                   "VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'commitment_read', ?7) ON "
                                   "CONFLICT(user_id, promise_key) DO UPDATE SET "
                                   "conversation_id = COALESCE(excluded.conversation_id, "
                                   "commitments.conversation_id), due = excluded.due, "
                                   "updated_at = datetime('now')");
  if (!insert) return std::unexpected(insert.error());
  insert->bind(1, promise.account);
  if (promise.conversation_id)
    insert->bind(2, *promise.conversation_id);
  else
    insert->bind(2, nullptr);
  insert->bind(3, key)
      .bind(4, what)
      .bind(5, cut(promise.owed_to))
      .bind(6, cut(promise.due))
      .bind(7, cut(promise.evidence));
  if (auto ran = insert->run(); !ran) return std::unexpected(ran.error());
  auto read =
      Statement::prepare(writer.get(), "SELECT id FROM commitments WHERE user_id = ?1 AND promise_key = ?2");
  if (!read) return std::unexpected(read.error());
  read->bind(1, promise.account).bind(2, key);
  auto row = read->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return fail("the promise was not stored");
  return read->column_int64(0);
}

Status record_work_note(Database& db, const WorkNote& note) {
  const std::string goal = cut(note.goal);
  auto writer = db.lock_database_connection();
  auto insert = Statement::prepare(
      writer.get(),
      "INSERT INTO conversation_worklog (conversation_id, work_key, user_id, goal, last_step, remaining, "
      "source, "
      "state, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'turn_read', 'unfinished', datetime('now')) ON "
      "CONFLICT(conversation_id, work_key) DO UPDATE SET goal = excluded.goal, last_step = "
      "excluded.last_step, "
      "remaining = excluded.remaining, source = excluded.source, state = 'unfinished', updated_at = "
      "datetime('now')");
  if (!insert) return std::unexpected(insert.error());
  insert->bind(1, note.conversation_id)
      .bind(2, continuity_key(text::trim(note.goal)))
      .bind(3, note.account)
      .bind(4, goal)
      .bind(5, cut(note.last_step))
      .bind(6, cut(note.remaining));
  if (auto ran = insert->run(); !ran) return ran;
  auto prune =
      Statement::prepare(writer.get(),
                         "DELETE FROM conversation_worklog WHERE conversation_id = ?1 AND id NOT IN (SELECT "
                         "id FROM conversation_worklog WHERE conversation_id = ?1 ORDER BY updated_at DESC, "
                         "id DESC LIMIT 20)");
  if (prune) (void)prune->bind(1, note.conversation_id).run();
  return {};
}

void settle_newest_work_note(Database& db, int64_t conversation_id) {
  auto writer = db.lock_database_connection();
  auto stmt = Statement::prepare(writer.get(),
                                 "UPDATE conversation_worklog SET state = 'done', updated_at = "
                                 "datetime('now') WHERE id = (SELECT id FROM "
                                 "conversation_worklog WHERE conversation_id = ?1 AND state = 'unfinished' "
                                 "ORDER BY updated_at DESC, id DESC "
                                 "LIMIT 1)");
  if (stmt) (void)stmt->bind(1, conversation_id).run();
}

}  // namespace sivo::db
