#include "db/stores/scheduled_tasks.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "db/statement.h"

namespace sivo::db {
namespace {

using nlohmann::json;

Result<json> task_view(const Statement& row) {
  if (row.column_type(0) != SQLITE_INTEGER || row.column_type(4) != SQLITE_INTEGER)
    return fail("Invalid column type in tasks row");
  auto name = row.column_if_text(1);
  auto schedule = row.column_if_text(2);
  auto prompt = row.column_if_text(3);
  auto created = row.column_if_text(6);
  if (!name || !schedule || !prompt || !created) return fail("Invalid column type in tasks row");
  const json last_run = row.column_if_text(5) ? json(*row.column_if_text(5)) : json(nullptr);
  return json{{"id", row.column_int64(0)}, {"name", *name},           {"cron_expression", *schedule},
              {"schedule", *schedule},     {"task_prompt", *prompt},  {"enabled", row.column_int64(4) != 0},
              {"last_run", last_run},      {"last_run_at", last_run}, {"created_at", *created}};
}

// The account's task row with that id, read on the connection the caller holds; nothing when none.
Result<std::optional<json>> task_row_on(sqlite3* connection, int64_t account, int64_t task_id) {
  auto read =
      Statement::prepare(connection,
                         "SELECT id, name, schedule, prompt, enabled, last_run, created_at FROM tasks WHERE "
                         "user_id = ?1 AND id = ?2 LIMIT 1");
  if (!read) return std::unexpected(read.error());
  read->bind(1, account).bind(2, task_id);
  auto row = read->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<json>{};
  auto view = task_view(*read);
  if (!view) return std::unexpected(view.error());
  return std::optional<json>(std::move(*view));
}

}  // namespace

Result<json> list_scheduled_tasks(Database& db, const RequestContext* ctx) {
  auto writer = db.lock_database_connection();
  auto stmt =
      Statement::prepare(writer.get(),
                         "SELECT id, name, schedule, prompt, enabled, last_run, created_at FROM tasks WHERE "
                         "user_id = ?1 ORDER BY created_at DESC");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, current_account_id(ctx));
  json out = json::array();
  while (true) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return out;
    auto view = task_view(*stmt);
    if (!view) return std::unexpected(view.error());
    out.push_back(std::move(*view));
  }
}

Result<int64_t> insert_task(Database& db, const RequestContext* ctx, std::string_view name,
                            std::string_view schedule, std::string_view prompt) {
  auto writer = db.lock_database_connection();
  auto stmt = Statement::prepare(
      writer.get(),
      "INSERT INTO tasks (user_id, name, schedule, prompt, enabled, created_at) VALUES (?1, "
      "?2, ?3, ?4, 1, datetime('now'))");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, current_account_id(ctx)).bind(2, name).bind(3, schedule).bind(4, prompt);
  if (auto ran = stmt->run(); !ran) return std::unexpected(ran.error());
  return stmt->last_insert_rowid();
}

Result<std::optional<json>> update_task(Database& db, const RequestContext* ctx, int64_t task_id,
                                        std::string_view name, std::string_view schedule,
                                        std::string_view prompt, bool enabled) {
  const int64_t account = current_account_id(ctx);
  auto writer = db.lock_database_connection();
  auto update = Statement::prepare(
      writer.get(),
      "UPDATE tasks SET name = ?3, schedule = ?4, prompt = ?5, enabled = ?6 WHERE user_id = ?1 AND id = ?2");
  if (!update) return std::unexpected(update.error());
  update->bind(1, account)
      .bind(2, task_id)
      .bind(3, name)
      .bind(4, schedule)
      .bind(5, prompt)
      .bind(6, enabled ? 1 : 0);
  if (auto ran = update->run(); !ran) return std::unexpected(ran.error());
  if (update->changes() == 0) return std::optional<json>{};
  return task_row_on(writer.get(), account, task_id);
}

Result<std::optional<json>> read_task_row(Database& db, const RequestContext* ctx, int64_t task_id) {
  auto writer = db.lock_database_connection();
  return task_row_on(writer.get(), current_account_id(ctx), task_id);
}

Result<int64_t> mark_task_run_now(Database& db, const RequestContext* ctx, int64_t task_id) {
  auto writer = db.lock_database_connection();
  auto stmt = Statement::prepare(
      writer.get(), "UPDATE tasks SET last_run = datetime('now') WHERE user_id = ?1 AND id = ?2");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, current_account_id(ctx)).bind(2, task_id);
  if (auto ran = stmt->run(); !ran) return std::unexpected(ran.error());
  return stmt->changes();
}

Result<bool> delete_task(Database& db, const RequestContext* ctx, int64_t task_id) {
  auto writer = db.lock_database_connection();
  auto stmt = Statement::prepare(writer.get(), "DELETE FROM tasks WHERE user_id = ?1 AND id = ?2");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, current_account_id(ctx)).bind(2, task_id);
  if (auto ran = stmt->run(); !ran) return std::unexpected(ran.error());
  return stmt->changes() > 0;
}

Result<int64_t> insert_reminder(Database& db, const RequestContext* ctx, const Clock& clock,
                                int64_t account_id, std::string_view text, int64_t due_ts,
                                std::string_view source) {
  const int64_t account = resolve_account_id(account_id, ctx);
  const int64_t now = std::max<int64_t>(0, unix_seconds(clock.system_now()));
  auto writer = db.lock_database_connection();
  auto stmt = Statement::prepare(
      writer.get(),
      "INSERT INTO reminders (user_id, text, due_ts, created_ts, fired, source) VALUES (?1, "
      "?2, ?3, ?4, 0, ?5)");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, account).bind(2, text).bind(3, due_ts).bind(4, now).bind(5, source);
  if (auto ran = stmt->run(); !ran) return std::unexpected(ran.error());
  return stmt->last_insert_rowid();
}

}  // namespace sivo::db

namespace sivo::db {

Result<int64_t> insert_task(Database& db, const RequestContext* ctx, std::string_view name,
                            std::string_view schedule, std::string_view prompt, bool enabled) {
  auto writer = db.lock_database_connection();
  auto stmt = Statement::prepare(
      writer.get(),
      "INSERT INTO tasks (user_id, name, schedule, prompt, enabled, created_at) VALUES (?1, ?2, ?3, ?4, ?5, "
      "datetime('now'))");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, current_account_id(ctx))
      .bind(2, name)
      .bind(3, schedule)
      .bind(4, prompt)
      .bind(5, enabled ? 1 : 0);
  if (auto ran = stmt->run(); !ran) return std::unexpected(ran.error());
  return stmt->last_insert_rowid();
}

Result<std::optional<int64_t>> insert_task_within(Database& db, const RequestContext* ctx,
                                                  std::string_view name, std::string_view schedule,
                                                  std::string_view prompt, bool enabled, size_t max_tasks) {
  auto writer = db.lock_database_connection();
  auto stmt = Statement::prepare(
      writer.get(),
      "INSERT INTO tasks (user_id, name, schedule, prompt, enabled, created_at) SELECT ?1, ?2, ?3, ?4, ?5, "
      "datetime('now') WHERE (SELECT COUNT(*) FROM tasks WHERE user_id = ?1) < ?6");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, current_account_id(ctx))
      .bind(2, name)
      .bind(3, schedule)
      .bind(4, prompt)
      .bind(5, enabled ? 1 : 0)
      .bind(6, static_cast<int64_t>(std::min<size_t>(max_tasks, INT64_MAX)));
  if (auto ran = stmt->run(); !ran) return std::unexpected(ran.error());
  if (stmt->changes() == 0) return std::optional<int64_t>{};
  return std::optional<int64_t>(stmt->last_insert_rowid());
}

Result<int64_t> delete_tasks_named(Database& db, const RequestContext* ctx, std::string_view name) {
  auto writer = db.lock_database_connection();
  auto stmt = Statement::prepare(writer.get(), "DELETE FROM tasks WHERE user_id = ?1 AND name = ?2");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, current_account_id(ctx)).bind(2, name);
  if (auto ran = stmt->run(); !ran) return std::unexpected(ran.error());
  return stmt->changes();
}

Result<int64_t> mark_task_run(Database& db, int64_t account_id, std::string_view name) {
  auto writer = db.lock_database_connection();
  auto stmt = Statement::prepare(
      writer.get(), "UPDATE tasks SET last_run = datetime('now') WHERE user_id = ?1 AND name = ?2");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, account_id).bind(2, name);
  if (auto ran = stmt->run(); !ran) return std::unexpected(ran.error());
  return stmt->changes();
}

}  // namespace sivo::db
