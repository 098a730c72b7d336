#include "db/stores/operator_sessions.h"

#include <nlohmann/json.hpp>

#include "core/redact.h"
#include "core/text.h"
#include "db/statement.h"
#include "db/stores/row_views.h"

namespace sivo::db {
namespace {

constexpr std::string_view kTerminalStatuses[] = {"done",  "complete", "completed", "partial", "incomplete",
                                                  "error", "failed",   "cancelled", "canceled"};

// What a finished run leaves its resume states as.
std::string_view resume_status_after(std::string_view lower_status) {
  if (lower_status == "done" || lower_status == "complete" || lower_status == "completed") return "completed";
  if (lower_status == "cancelled" || lower_status == "canceled") return "cancelled";
  return "attempt_ended";
}

}  // namespace

std::string normalize_session_id(std::string_view session_id) { return std::string(text::trim(session_id)); }

bool is_terminal_session_status(std::string_view status) {
  const std::string lower = text::ascii_lower(text::trim(status));
  for (std::string_view terminal : kTerminalStatuses)
    if (lower == terminal) return true;
  return false;
}

Status create_operator_session(Database& db, std::string_view session_id, int64_t conversation_id,
                               std::string_view title, std::string_view device_id) {
  const std::string id = normalize_session_id(session_id);
  if (id.empty()) return {};
  const std::string cut_title = text::truncate_chars_marked(title, kMaxSessionTitleChars);
  auto writer = db.lock_database_connection();
  auto stmt = Statement::prepare(
      writer.get(),
      "INSERT INTO operator_sessions (id, conversation_id, title, status, device_id, created_at, updated_at) "
      "VALUES (?1, ?2, ?3, 'running', ?4, datetime('now'), datetime('now')) "
      "ON CONFLICT(id) DO UPDATE SET conversation_id = ?2, title = ?3, status = 'running', device_id = ?4, "
      "updated_at = datetime('now')");
  if (!stmt) return fail("create_operator_session: " + stmt.error().message);
  stmt->bind(1, id).bind(2, conversation_id).bind(3, cut_title).bind(4, device_id);
  if (auto ran = stmt->run(); !ran) return fail("create_operator_session: " + ran.error().message);
  return {};
}

Status finish_operator_session(Database& db, std::string_view session_id, std::string_view status,
                               std::string_view summary, const SessionFinishedHook& on_finished) {
  const std::string id = normalize_session_id(session_id);
  if (id.empty()) return {};
  const std::string stored_summary =
      text::truncate_chars_marked(redact::redact_sensitive_lines(summary), kMaxSessionSummaryChars);
  {
    auto writer = db.lock_database_connection();
    auto stmt = Statement::prepare(
        writer.get(),
        "UPDATE operator_sessions SET status = ?2, summary = ?3, updated_at = datetime('now') WHERE id = ?1");
    if (!stmt) return fail("finish_operator_session: " + stmt.error().message);
    stmt->bind(1, id).bind(2, status).bind(3, stored_summary);
    if (auto ran = stmt->run(); !ran) return fail("finish_operator_session: " + ran.error().message);

    if (is_terminal_session_status(status)) {
      const std::string resume(resume_status_after(text::ascii_lower(text::trim(status))));
      if (auto own = Statement::prepare(
              writer.get(),
              "UPDATE operator_resume_states SET status = ?1, resume_lease_until = '', updated_at = "
              "datetime('now') "
              "WHERE session_id = ?2 AND status IN ('active', 'running', 'interrupted', 'resuming')")) {
        own->bind(1, resume).bind(2, id);
        (void)own->run();
      }
      if (auto loose = Statement::prepare(
              writer.get(),
              "UPDATE operator_resume_states SET status = ?1, resume_lease_until = '', updated_at = "
              "datetime('now') "
              "WHERE (session_id IS NULL OR session_id = '') "
              "AND status IN ('active', 'running', 'interrupted', 'resuming') "
              "AND conversation_id = (SELECT conversation_id FROM operator_sessions WHERE id = ?2) "
              "AND NOT EXISTS (SELECT 1 FROM operator_sessions o WHERE o.conversation_id = "
              "operator_resume_states.conversation_id AND o.id != ?2 AND lower(o.status) IN ('running', "
              "'queued'))")) {
        loose->bind(1, resume).bind(2, id);
        (void)loose->run();
      }
    }
  }
  if (on_finished) on_finished(id, status, stored_summary);
  return {};
}

bool operator_session_finished(Database& db, std::string_view session_id) {
  const std::string id = normalize_session_id(session_id);
  if (id.empty()) return false;
  auto writer = db.lock_database_connection();
  auto stmt = Statement::prepare(writer.get(), "SELECT status FROM operator_sessions WHERE id = ?1 LIMIT 1");
  if (!stmt) return false;
  stmt->bind(1, id);
  auto row = stmt->step();
  return row && *row && is_terminal_session_status(stmt->column_text(0));
}

Result<nlohmann::json> get_operator_sessions(Database& db, int64_t conversation_id) {
  auto reader = db.lock_read_connection();
  auto stmt = Statement::prepare(reader.get(),
                                 "SELECT id, title, status, summary, device_id, created_at, updated_at "
                                 "FROM operator_sessions WHERE conversation_id = ?1 "
                                 "ORDER BY datetime(created_at) ASC, id ASC");
  if (!stmt) return fail("get_operator_sessions: " + stmt.error().message);
  stmt->bind(1, conversation_id);
  return json_array_of_rows(*stmt,
                            [conversation_id](const Statement& row) -> Result<std::optional<nlohmann::json>> {
                              return operator_session_from_row(row, conversation_id);
                            });
}

Result<std::optional<UnfinishedOperatorSession>> newest_unfinished_operator_session(Database& db,
                                                                                    int64_t account_id) {
  auto reader = db.lock_read_connection();
  auto stmt = Statement::prepare(reader.get(),
                                 "SELECT s.id, s.title, s.status FROM operator_sessions s "
                                 "JOIN conversations c ON c.id = s.conversation_id WHERE c.user_id = ?1 "
                                 "ORDER BY datetime(s.created_at) DESC, s.rowid DESC");
  if (!stmt) return fail("newest_unfinished_operator_session: " + stmt.error().message);
  stmt->bind(1, account_id);
  while (true) {
    auto more = stmt->step();
    if (!more) return fail("newest_unfinished_operator_session: " + more.error().message);
    if (!*more) return std::optional<UnfinishedOperatorSession>{};
    UnfinishedOperatorSession row{stmt->column_text(0), stmt->column_text(1), stmt->column_text(2)};
    if (!is_terminal_session_status(row.status))
      return std::optional<UnfinishedOperatorSession>{std::move(row)};
  }
}

std::optional<std::string> find_operator_run_name(Database& db, std::string_view id) {
  const std::string wanted = normalize_session_id(id);
  if (wanted.empty()) return std::nullopt;
  auto writer = db.lock_database_connection();
  auto first_text = [&](const char* sql) -> std::optional<std::string> {
    auto stmt = Statement::prepare(writer.get(), sql);
    if (!stmt) return std::nullopt;
    stmt->bind(1, wanted);
    auto row = stmt->step();
    if (!row || !*row) return std::nullopt;
    const std::string name(text::trim(stmt->column_text(0)));
    if (name.empty()) return std::nullopt;
    return name;
  };
  if (auto named =
          first_text("SELECT w.name FROM workspaces w JOIN workspace_items i ON i.workspace_id = w.id "
                     "WHERE w.name_is_known = 1 AND i.kind = 'run' AND i.ref = ?1 LIMIT 1"))
    return named;
  return first_text("SELECT title FROM operator_sessions WHERE id = ?1");
}

namespace {

// Marks the rows `rows` selects interrupted with `summary` and returns them: one select and one
// update over the same condition, under one hold of the writer. `?1` is the device and `?3` the
// account when one is given; the update sets the summary from `?2`.
Result<std::vector<InterruptedSession>> interrupt_session_rows(Database& db, std::string_view label,
                                                               std::string_view rows,
                                                               const std::string& device,
                                                               std::string_view summary,
                                                               std::optional<int64_t> account_id) {
  const std::string prepared =
      text::truncate_chars_marked(redact::redact_sensitive_lines(summary), kMaxSessionSummaryChars);
  std::vector<InterruptedSession> out;
  auto writer = db.lock_database_connection();
  auto select = Statement::prepare(
      writer.get(),
      "SELECT id, COALESCE(conversation_id, 0) FROM operator_sessions WHERE " + std::string(rows));
  if (!select) return fail(std::string(label) + "/query: " + select.error().message);
  select->bind(1, device);
  if (account_id) select->bind(3, *account_id);
  for (;;) {
    auto row = select->step();
    if (!row) return fail(std::string(label) + "/select: " + row.error().message);
    if (!*row) break;
    out.push_back({std::string(select->column_text(0)), select->column_int64(1)});
  }
  if (out.empty()) return out;
  auto update = Statement::prepare(writer.get(),
                                   "UPDATE operator_sessions SET status = 'interrupted', summary = ?2, "
                                   "updated_at = datetime('now') WHERE " +
                                       std::string(rows));
  if (!update) return fail(std::string(label) + "/update: " + update.error().message);
  update->bind(1, device).bind(2, prepared);
  if (account_id) update->bind(3, *account_id);
  if (auto ran = update->run(); !ran) return fail(std::string(label) + "/update: " + ran.error().message);
  return out;
}

}  // namespace

Result<std::vector<InterruptedSession>> interrupt_running_operator_sessions_for_device(
    Database& db, std::string_view device_id, std::string_view summary, std::optional<int64_t> account_id) {
  const std::string device(text::trim(device_id));
  if (device.empty()) return std::vector<InterruptedSession>{};
  constexpr std::string_view kDeviceRows = "lower(status) IN ('running', 'queued') AND device_id = ?1";
  // This device's rows, still running or queued, in the account's own conversations.
  constexpr std::string_view kAccountRows =
      "lower(status) IN ('running', 'queued') AND device_id = ?1 AND "
      "(conversation_id IN (SELECT id FROM conversations WHERE user_id = ?3) OR "
      "(?3 = 1 AND (conversation_id IS NULL OR conversation_id < 1)))";
  return interrupt_session_rows(db, "interrupt_running_operator_sessions_for_device",
                                account_id ? kAccountRows : kDeviceRows, device, summary, account_id);
}

Result<std::vector<InterruptedSession>> interrupt_local_running_operator_sessions(Database& db,
                                                                                  std::string_view device_id,
                                                                                  std::string_view summary) {
  constexpr std::string_view kRows =
      "lower(status) IN ('running', 'queued') AND (device_id = ?1 OR device_id = 'local')";
  return interrupt_session_rows(db, "interrupt_local_running_operator_sessions", kRows,
                                std::string(text::trim(device_id)), summary, std::nullopt);
}

Result<std::optional<RunningDeviceSession>> running_operator_session_for_device(Database& db,
                                                                                std::string_view device_id,
                                                                                int64_t account_id) {
  const std::string device(text::trim(device_id));
  if (device.empty()) return std::optional<RunningDeviceSession>{};
  auto reader = db.lock_read_connection();
  auto stmt = Statement::prepare(
      reader.get(),
      "SELECT id, COALESCE(conversation_id, 0), COALESCE(title, '') FROM operator_sessions "
      "WHERE lower(status) = 'running' AND device_id = ?1 AND "
      "(conversation_id IN (SELECT id FROM conversations WHERE user_id = ?2) OR "
      "(?2 = 1 AND (conversation_id IS NULL OR conversation_id < 1))) "
      "ORDER BY datetime(updated_at) DESC, datetime(created_at) DESC, rowid DESC LIMIT 1");
  if (!stmt) return fail("running_operator_session_for_device: " + stmt.error().message);
  stmt->bind(1, device).bind(2, account_id);
  auto row = stmt->step();
  if (!row) return fail("running_operator_session_for_device: " + row.error().message);
  if (!*row) return std::optional<RunningDeviceSession>{};
  return std::optional<RunningDeviceSession>{
      RunningDeviceSession{stmt->column_text(0), stmt->column_int64(1), stmt->column_text(2)}};
}

}  // namespace sivo::db
