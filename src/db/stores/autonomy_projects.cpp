#include "db/stores/autonomy_projects.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/hash.h"
#include "core/json.h"
#include "core/text.h"
#include "db/schema.h"
#include "db/statement.h"

namespace sivo::db {
namespace {

using nlohmann::json;

// A string member trimmed; `fallback` when absent or not a string.
std::string string_member(const json& object, const char* name, std::string_view fallback) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::string(fallback);
  return std::string(text::trim(it->get_ref<const std::string&>()));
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

}  // namespace sivo::db
