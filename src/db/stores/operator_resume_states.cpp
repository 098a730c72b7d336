#include "db/stores/operator_resume_states.h"

#include "core/text.h"
#include "db/statement.h"
#include "db/stores/operator_sessions.h"

namespace sivo::db {

std::optional<nlohmann::ordered_json> load_operator_resume_state(Database& db, std::string_view task_hash) {
  if (text::trim(task_hash).empty()) return std::nullopt;
  auto writer = db.lock_database_connection();
  auto stmt =
      Statement::prepare(writer.get(),
                         "SELECT task_hash, conversation_id, task, phase, findings, plan, iterations, notes, "
                         "status, created_at, updated_at, session_id FROM operator_resume_states WHERE "
                         "task_hash = ?1");
  if (!stmt) return std::nullopt;
  stmt->bind(1, task_hash);
  auto row = stmt->step();
  if (!row || !*row) return std::nullopt;
  nlohmann::ordered_json out;
  out["task_hash"] = std::string(stmt->column_text(0));
  out["conversation_id"] = stmt->column_is_null(1) ? nlohmann::ordered_json(nullptr)
                                                   : nlohmann::ordered_json(stmt->column_int64(1));
  out["task"] = std::string(stmt->column_text(2));
  out["phase"] = std::string(stmt->column_text(3));
  out["findings"] = std::string(stmt->column_text(4));
  out["plan"] = std::string(stmt->column_text(5));
  out["iterations"] = stmt->column_int64(6);
  out["notes"] = std::string(stmt->column_text(7));
  out["status"] = std::string(stmt->column_text(8));
  out["created_at"] = std::string(stmt->column_text(9));
  out["updated_at"] = std::string(stmt->column_text(10));
  out["session_id"] = std::string(stmt->column_text(11));
  return out;
}

void claim_operator_resume_state(Database& db, std::string_view task_hash, std::string_view session_id) {
  if (text::trim(task_hash).empty() || text::trim(session_id).empty()) return;
  auto writer = db.lock_database_connection();
  auto stmt =
      Statement::prepare(writer.get(),
                         "INSERT INTO operator_resume_states (task_hash, session_id, status, "
                         "resume_lease_until) VALUES (?1, ?2, 'active', '') ON CONFLICT(task_hash) DO UPDATE "
                         "SET session_id = ?2, resume_lease_until = '', updated_at = datetime('now')");
  if (!stmt) return;
  stmt->bind(1, task_hash).bind(2, session_id);
  (void)stmt->run();
}

Status save_operator_resume_state(Database& db, const ResumeCheckpoint& c) {
  if (text::trim(c.task_hash).empty()) return {};
  if (operator_session_finished(db, c.session_id)) return {};
  const std::string session(text::trim(c.session_id));
  const std::string status = text::trim(c.status).empty() ? std::string("running") : c.status;
  auto writer = db.lock_database_connection();
  auto stmt = Statement::prepare(
      writer.get(),
      "INSERT INTO operator_resume_states (task_hash, conversation_id, task, phase, findings, plan, "
      "iterations, "
      "notes, status, session_id, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, "
      "datetime('now'), datetime('now')) ON CONFLICT(task_hash) DO UPDATE SET conversation_id = ?2, task = "
      "?3, "
      "phase = ?4, findings = ?5, plan = ?6, iterations = ?7, notes = ?8, status = ?9, session_id = CASE "
      "WHEN "
      "?10 = '' THEN operator_resume_states.session_id ELSE ?10 END, updated_at = datetime('now')");
  if (!stmt) return fail("save_operator_resume_state: " + stmt.error().message);
  stmt->bind(1, c.task_hash);
  if (c.conversation_id)
    stmt->bind(2, *c.conversation_id);
  else
    stmt->bind(2, nullptr);
  stmt->bind(3, text::truncate_chars_marked(c.task, kResumeTaskChars))
      .bind(4, c.phase)
      .bind(5, text::truncate_chars_marked(c.findings, kResumeTextChars))
      .bind(6, text::truncate_chars_marked(c.plan, kResumeTextChars))
      .bind(7, static_cast<int64_t>(c.iterations))
      .bind(8, text::truncate_chars_marked(c.notes, kResumeTextChars))
      .bind(9, status)
      .bind(10, session);
  if (auto ran = stmt->run(); !ran) return fail("save_operator_resume_state: " + ran.error().message);
  return {};
}

Status clear_operator_resume_state(Database& db, std::string_view task_hash) {
  if (text::trim(task_hash).empty()) return {};
  auto writer = db.lock_database_connection();
  auto stmt = Statement::prepare(writer.get(), "DELETE FROM operator_resume_states WHERE task_hash = ?1");
  if (!stmt) return fail("clear_operator_resume_state: " + stmt.error().message);
  stmt->bind(1, task_hash);
  if (auto ran = stmt->run(); !ran) return fail("clear_operator_resume_state: " + ran.error().message);
  return {};
}

}  // namespace sivo::db
