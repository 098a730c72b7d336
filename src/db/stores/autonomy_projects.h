// Autonomy project rows of the account of `ctx`: saving a project from its JSON description (every
// save replaces all six fields), its tasks and episodes, and the lists the routes and the daemon
// read. Ids are unique across accounts; a row of another account is never changed or shown.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/request_context.h"
#include "core/result.h"
#include "core/time.h"
#include "db/database.h"

namespace sivo::db {

// Inserts or replaces the project `id` (trimmed) of the account. A row of that id belonging to
// another account stays unchanged and the save fails ("project id belongs to another account").
// The stored (trimmed) id.
Result<std::string> upsert_autonomy_project(Database& db, const RequestContext* ctx,
                                            const nlohmann::json& project);

// Adds an episode with id "episode_<ms>_<fnv1a(project:kind:summary)>"; the new id.
Result<std::string> insert_autonomy_project_episode(Database& db, const RequestContext* ctx,
                                                    const Clock& clock, std::string_view project_id,
                                                    std::string_view kind, std::string_view summary,
                                                    const nlohmann::json& data);

// The account's projects: "active" first, then "paused", "done", the others, each most recently
// updated first. Each row: id, name, mission, status, progress_pct, current_phase, data (parsed; a
// stored text that does not parse reads as {}), created_at, updated_at.
Result<nlohmann::json> list_autonomy_projects(Database& db, const RequestContext* ctx);
// The account's project `id` as a row of that list; nothing when the account has none of that id.
Result<std::optional<nlohmann::json>> find_autonomy_project(Database& db, const RequestContext* ctx,
                                                            std::string_view id);
// How many projects the account has.
Result<int64_t> count_autonomy_projects(Database& db, const RequestContext* ctx);

// The account's tasks of one project (or of all when `project_id` is empty): "in_progress",
// "pending", "blocked", "done", the others, then priority ascending, then most recently updated,
// at most `limit` (a negative limit: all). acceptance, evidence and data are parsed ([] / {} / {}
// for a text that does not parse).
Result<nlohmann::json> list_autonomy_project_tasks(Database& db, const RequestContext* ctx,
                                                   std::string_view project_id, int64_t limit);

// The account's episodes, newest first, of one project (or of all when `project_id` is empty), at
// most `limit` (a negative limit: all).
Result<nlohmann::json> list_autonomy_project_episodes(Database& db, const RequestContext* ctx,
                                                      std::string_view project_id, int64_t limit);

// A task row as the task insert writes it (the fields already read and defaulted).
struct ProjectTaskRow {
  std::string id;
  std::string project_id;
  std::string phase_id;
  std::string title;
  std::string status = "pending";
  int64_t priority = 50;
  std::string acceptance = "[]";
  std::string evidence = "{}";
  int64_t attempts = 0;
  std::string last_result;
  std::string data = "{}";
};
// Inserts the task, or updates the account's task of that id (which keeps its project). Refused:
// a project that is not the account's ("project not found"), and an id that belongs to another
// account ("task id belongs to another account").
Status upsert_autonomy_project_task(Database& db, const RequestContext* ctx, const ProjectTaskRow& row);

}  // namespace sivo::db
