#include "db/stores/autonomy_projects.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/hash.h"
#include "core/json.h"
#include "core/text.h"
#include "db/schema.h"
#include "db/statement.h"
#include "db/stores/row_views.h"

namespace sivo::db {
namespace {

using nlohmann::json;

// A string member trimmed; `fallback` when absent or not a string.
std::string string_member(const json& object, const char* name, std::string_view fallback) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::string(fallback);
  return std::string(text::trim(it->get_ref<const std::string&>()));
}

json parsed_or(std::string_view text, json fallback) {
  auto parsed = parse_json(text);
  return parsed ? std::move(*parsed) : std::move(fallback);
}

bool project_of_account(Database& db, int64_t account, std::string_view project_id) {
  auto reader = db.lock_database_connection();
  auto stmt = Statement::prepare(reader.get(),
                                 "SELECT 1 FROM autonomy_projects WHERE id = ?1 AND user_id = ?2");
  if (!stmt) return false;
  stmt->bind(1, project_id).bind(2, account);
  const auto row = stmt->step();
  return row && *row;
}

}  // namespace

Result<std::string> upsert_autonomy_project(Database& db, const RequestContext* ctx, const json& project) {
  const int64_t account = current_account_id(ctx);
  {
    auto writer = db.lock_database_connection();
    ensure_autonomy_project_tables(writer);
  }
  const json object = project.is_object() ? project : json::object();
  const std::string id = string_member(object, "id", "");
  if (id.empty()) return fail("project id is required");
  int64_t progress = 0;
  if (auto it = object.find("progress_pct"); it != object.end() && it->is_number_integer())
    progress = it->is_number_unsigned() ? static_cast<int64_t>(std::min<uint64_t>(it->get<uint64_t>(), 100))
                                        : std::clamp<int64_t>(it->get<int64_t>(), 0, 100);
  auto data_it = object.find("data");
  const std::string data = data_it == object.end() ? "{}" : dump_json(*data_it);

  auto writer = db.lock_database_connection();
  auto stmt = Statement::prepare(
      writer.get(),
      "INSERT INTO autonomy_projects (id, user_id, name, mission, status, progress_pct, current_phase, data, "
      "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, datetime('now')) "
      "ON CONFLICT(id) DO UPDATE SET name = ?3, mission = ?4, status = ?5, progress_pct = ?6, current_phase "
      "= ?7, "
      "data = ?8, updated_at = datetime('now') WHERE autonomy_projects.user_id = ?2");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, id)
      .bind(2, account)
      .bind(3, string_member(object, "name", "Long-horizon project"))
      .bind(4, string_member(object, "mission", ""))
      .bind(5, string_member(object, "status", "active"))
      .bind(6, progress)
      .bind(7, string_member(object, "current_phase", ""))
      .bind(8, data);
  if (auto ran = stmt->run(); !ran) return std::unexpected(ran.error());
  if (stmt->changes() == 0) return fail("project id belongs to another account");
  return id;
}

Result<std::string> insert_autonomy_project_episode(Database& db, const RequestContext* ctx,
                                                    const Clock& clock, std::string_view project_id,
                                                    std::string_view kind, std::string_view summary,
                                                    const json& data) {
  const int64_t account = current_account_id(ctx);
  {
    auto writer = db.lock_database_connection();
    ensure_autonomy_project_tables(writer);
  }
  const std::string trimmed_summary(text::trim(summary));
  if (trimmed_summary.empty()) return fail("episode summary is required");
  if (!project_of_account(db, account, project_id)) return fail("project not found");
  const int64_t ms = std::max<int64_t>(0, unix_millis(clock.system_now()));
  const std::string id =
      "episode_" + std::to_string(ms) + "_" +
      hash::fnv1a64_hex(std::string(project_id) + ":" + std::string(kind) + ":" + trimmed_summary);
  auto writer = db.lock_database_connection();
  auto stmt = Statement::prepare(
      writer.get(),
      "INSERT INTO autonomy_project_episodes (id, user_id, project_id, kind, summary, data, "
      "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, datetime('now'))");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, id)
      .bind(2, account)
      .bind(3, project_id)
      .bind(4, text::trim(kind))
      .bind(5, trimmed_summary)
      .bind(6, dump_json(data));
  if (auto ran = stmt->run(); !ran) return std::unexpected(ran.error());
  return id;
}

namespace {

constexpr const char* kProjectColumns =
    "SELECT id, name, mission, status, progress_pct, current_phase, data, created_at, updated_at "
    "FROM autonomy_projects WHERE user_id = ?1";

Result<json> project_row_json(const Statement& row) {
  json data = parsed_or(row.column_view(6), json::object());
  if (!data.is_object()) data = json::object();
  return json{{"id", row.column_text(0)},
              {"name", row.column_text(1)},
              {"mission", row.column_text(2)},
              {"status", row.column_text(3)},
              {"progress_pct", row.column_int64(4)},
              {"current_phase", row.column_text(5)},
              {"data", std::move(data)},
              {"created_at", row.column_text(7)},
              {"updated_at", row.column_text(8)}};
}

}  // namespace

Result<json> list_autonomy_projects(Database& db, const RequestContext* ctx) {
  const int64_t account = current_account_id(ctx);
  auto writer = db.lock_database_connection();
  ensure_autonomy_project_tables(writer);
  auto stmt = Statement::prepare(
      writer.get(), std::string(kProjectColumns) +
                        " ORDER BY CASE status WHEN 'active' THEN 0 WHEN "
                        "'paused' THEN 1 WHEN 'done' THEN 2 ELSE 3 END, updated_at DESC, rowid DESC");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, account);
  return collect_rows(*stmt, project_row_json);
}

Result<std::optional<json>> find_autonomy_project(Database& db, const RequestContext* ctx,
                                                  std::string_view id) {
  const int64_t account = current_account_id(ctx);
  auto writer = db.lock_database_connection();
  ensure_autonomy_project_tables(writer);
  auto stmt = Statement::prepare(writer.get(), std::string(kProjectColumns) + " AND id = ?2");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, account).bind(2, id);
  auto rows = collect_rows(*stmt, project_row_json);
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::optional<json>{};
  return std::optional<json>((*rows)[0]);
}

Result<int64_t> count_autonomy_projects(Database& db, const RequestContext* ctx) {
  const int64_t account = current_account_id(ctx);
  auto writer = db.lock_database_connection();
  ensure_autonomy_project_tables(writer);
  auto stmt = Statement::prepare(writer.get(), "SELECT COUNT(*) FROM autonomy_projects WHERE user_id = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, account);
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  return *row ? stmt->column_int64(0) : 0;
}

Result<json> list_autonomy_project_tasks(Database& db, const RequestContext* ctx, std::string_view project_id,
                                         int64_t limit) {
  const int64_t account = current_account_id(ctx);
  auto writer = db.lock_database_connection();
  ensure_autonomy_project_tables(writer);
  auto stmt = Statement::prepare(
      writer.get(),
      "SELECT id, project_id, phase_id, title, status, priority, acceptance, evidence, attempts, last_result, "
      "data, created_at, updated_at FROM autonomy_project_tasks WHERE user_id = ?1 AND (?2 = '' OR project_id = ?2) "
      "ORDER BY CASE status WHEN 'in_progress' THEN 0 WHEN 'pending' THEN 1 WHEN 'blocked' THEN 2 WHEN "
      "'done' THEN 3 ELSE 4 END, priority ASC, updated_at DESC, rowid DESC LIMIT ?3");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, account).bind(2, project_id).bind(3, limit);
  return collect_rows(*stmt, [](const Statement& row) -> Result<json> {
    json acceptance = parsed_or(row.column_view(6), json::array());
    json evidence = parsed_or(row.column_view(7), json::object());
    json data = parsed_or(row.column_view(10), json::object());
    return json{{"id", row.column_text(0)},
                {"project_id", row.column_text(1)},
                {"phase_id", row.column_text(2)},
                {"title", row.column_text(3)},
                {"status", row.column_text(4)},
                {"priority", row.column_int64(5)},
                {"acceptance", std::move(acceptance)},
                {"evidence", std::move(evidence)},
                {"attempts", row.column_int64(8)},
                {"last_result", row.column_text(9)},
                {"data", std::move(data)},
                {"created_at", row.column_text(11)},
                {"updated_at", row.column_text(12)}};
  });
}

Result<json> list_autonomy_project_episodes(Database& db, const RequestContext* ctx,
                                            std::string_view project_id, int64_t limit) {
  const int64_t account = current_account_id(ctx);
  auto writer = db.lock_database_connection();
  ensure_autonomy_project_tables(writer);
  auto stmt = Statement::prepare(
      writer.get(),
      "SELECT id, project_id, kind, summary, data, created_at FROM autonomy_project_episodes WHERE user_id = "
      "?1 AND (?2 = '' OR project_id = ?2) ORDER BY created_at DESC, id DESC LIMIT ?3");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, account).bind(2, project_id).bind(3, limit);
  return collect_rows(*stmt, [](const Statement& row) -> Result<json> {
    return json{{"id", row.column_text(0)},
                {"project_id", row.column_text(1)},
                {"kind", row.column_text(2)},
                {"summary", row.column_text(3)},
                {"data", parsed_or(row.column_view(4), json::object())},
                {"created_at", row.column_text(5)}};
  });
}

Status upsert_autonomy_project_task(Database& db, const RequestContext* ctx, const ProjectTaskRow& row) {
  const int64_t account = current_account_id(ctx);
  {
    auto writer = db.lock_database_connection();
    ensure_autonomy_project_tables(writer);
  }
  if (!project_of_account(db, account, row.project_id)) return fail("project not found");
  auto writer = db.lock_database_connection();
  auto stmt = Statement::prepare(
      writer.get(),
      "INSERT INTO autonomy_project_tasks (id, user_id, project_id, phase_id, title, status, priority, "
      "acceptance, evidence, attempts, last_result, data, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, "
      "?9, ?10, ?11, ?12, datetime('now')) ON CONFLICT(id) DO UPDATE SET phase_id = ?4, title = ?5, status = "
      "?6, priority = ?7, acceptance = ?8, evidence = ?9, attempts = ?10, last_result = ?11, data = ?12, "
      "updated_at = datetime('now') WHERE autonomy_project_tasks.user_id = ?2");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, row.id)
      .bind(2, account)
      .bind(3, row.project_id)
      .bind(4, row.phase_id)
      .bind(5, row.title)
      .bind(6, row.status)
      .bind(7, std::clamp<int64_t>(row.priority, 0, 999))
      .bind(8, row.acceptance)
      .bind(9, row.evidence)
      .bind(10, std::max<int64_t>(0, row.attempts))
      .bind(11, row.last_result)
      .bind(12, row.data);
  if (auto ran = stmt->run(); !ran) return std::unexpected(ran.error());
  if (stmt->changes() == 0) return fail("task id belongs to another account");
  return {};
}

}  // namespace sivo::db
