#include "db/stores/resume_candidates.h"

#include "core/request_context.h"
#include "core/text.h"
#include "db/row_reading.h"
#include "db/statement.h"
#include "db/stores/operator_sessions.h"

namespace sivo::db {
namespace {

// Whether a session of the conversation ended (done, partial, incomplete, error, failed) at or
// after the candidate's time.
bool conversation_finished_since(Database& db, int64_t conversation, const std::string& since) {
  auto writer = db.lock_database_connection();
  auto stmt = Statement::prepare(writer.get(),
                                 "SELECT 1 FROM operator_sessions WHERE conversation_id = ?1 AND status IN "
                                 "('done', 'partial', 'incomplete', 'error', 'failed') AND "
                                 "datetime(updated_at) >= datetime(?2) LIMIT 1");
  if (!stmt) return false;
  stmt->bind(1, conversation).bind(2, since);
  auto row = stmt->step();
  return row && *row;
}

void delete_resume_row(Database& db, const std::string& task_hash) {
  auto writer = db.lock_database_connection();
  auto stmt = Statement::prepare(writer.get(), "DELETE FROM operator_resume_states WHERE task_hash = ?1");
  if (stmt) (void)stmt->bind(1, task_hash).run();
}

}  // namespace

std::vector<InterruptedResumeRow> interrupt_active_resume_states(Database& db) {
  std::vector<InterruptedResumeRow> rows;
  auto writer = db.lock_database_connection();
  auto select = Statement::prepare(
      writer.get(),
      "SELECT phase, iterations, task FROM operator_resume_states WHERE status IN ('active', 'running')");
  if (!select) return rows;
  each_row(*select, [&](const Statement& row) {
    rows.push_back({row.column_text(0), row.column_int64(1), row.column_text(2)});
  });
  auto update = Statement::prepare(writer.get(),
                                   "UPDATE operator_resume_states SET status = 'interrupted' WHERE status IN "
                                   "('active', 'running')");
  if (update) (void)update->run();
  return rows;
}

std::vector<ResumeCandidate> select_resume_candidates(Database& db, std::vector<std::string>* finished) {
  std::vector<ResumeCandidate> rows;
  {
    auto writer = db.lock_database_connection();
    auto select = Statement::prepare(
        writer.get(),
        "SELECT task_hash, conversation_id, task, resume_attempts, updated_at, session_id FROM "
        "operator_resume_states WHERE (status = 'interrupted' OR (status = 'resuming' AND resume_lease_until "
        "<> '' AND datetime(resume_lease_until) <= datetime('now'))) AND resume_attempts < ?1 AND "
        "datetime(updated_at) >= datetime('now', ?2) ORDER BY datetime(updated_at) DESC LIMIT ?3");
    if (!select) return rows;
    select->bind(1, kMaxResumeAttempts)
        .bind(2, "-" + std::to_string(kResumeWindowSecs) + " seconds")
        .bind(3, kMaxResumeCandidates);
    each_row(*select, [&](const Statement& row) {
      ResumeCandidate c;
      c.task_hash = row.column_text(0);
      if (!row.column_is_null(1)) c.conversation_id = row.column_int64(1);
      c.task = row.column_text(2);
      c.resume_attempts = row.column_int64(3);
      c.updated_at = row.column_text(4);
      c.session_id = row.column_text(5);
      rows.push_back(std::move(c));
    });
  }
  std::vector<ResumeCandidate> out;
  for (auto& c : rows) {
    if (text::trim(c.task).empty()) continue;
    const std::string session(text::trim(c.session_id));
    bool done = false;
    if (!session.empty())
      done = operator_session_finished(db, session);
    else if (c.conversation_id)
      done = conversation_finished_since(db, *c.conversation_id, c.updated_at);
    if (done) {
      if (finished) finished->push_back(text::utf8_prefix_chars(c.task, 60));
      delete_resume_row(db, c.task_hash);
      continue;
    }
    out.push_back(std::move(c));
  }
  return out;
}

bool claim_resume_candidate(Database& db, const std::string& task_hash) {
  auto writer = db.lock_database_connection();
  auto stmt = Statement::prepare(
      writer.get(),
      "UPDATE operator_resume_states SET resume_attempts = resume_attempts + 1, status = 'resuming', "
      "resume_lease_until = datetime('now', ?2), updated_at = datetime('now') WHERE task_hash = ?1 AND "
      "(status = 'interrupted' OR (status = 'resuming' AND resume_lease_until <> '' AND "
      "datetime(resume_lease_until) <= datetime('now')))");
  if (!stmt) return false;
  stmt->bind(1, task_hash).bind(2, "+" + std::to_string(kResumeLeaseSecs) + " seconds");
  if (!stmt->run()) return false;
  return stmt->changes() > 0;
}

int64_t conversation_account(Database& db, std::optional<int64_t> conversation_id) {
  if (!conversation_id || *conversation_id < 1) return kOwnerAccountId;
  auto writer = db.lock_database_connection();
  auto stmt = Statement::prepare(writer.get(), "SELECT user_id FROM conversations WHERE id = ?1");
  if (!stmt) return kOwnerAccountId;
  stmt->bind(1, *conversation_id);
  auto row = stmt->step();
  return row && *row && !stmt->column_is_null(0) ? stmt->column_int64(0) : kOwnerAccountId;
}

std::vector<StoredMandate> list_stored_mandates(Database& db) {
  std::vector<StoredMandate> rows;
  auto writer = db.lock_database_connection();
  auto stmt = Statement::prepare(writer.get(),
                                 "SELECT user_id, key, value FROM settings WHERE substr(key, 1, 19) = "
                                 "'continuous_mandate_' AND trim(value) != '' ORDER BY updated_at DESC, rowid DESC");
  if (!stmt) return rows;
  each_row(*stmt, [&](const Statement& row) {
    rows.push_back(StoredMandate{row.column_int64(0), row.column_text(1), row.column_text(2)});
  });
  return rows;
}

}  // namespace sivo::db
