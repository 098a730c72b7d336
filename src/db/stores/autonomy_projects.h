// Autonomy project rows: saving a project from its JSON description (every save replaces all six
// fields) and adding an episode to a project, both for the account of `ctx`.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

#include "core/request_context.h"
#include "core/result.h"
#include "core/time.h"
#include "db/database.h"

namespace sivo::db {

// Inserts or replaces the project `id` (trimmed) of the account; a row of that id belonging to
// another account stays unchanged. The stored (trimmed) id.
Result<std::string> upsert_autonomy_project(Database& db, const RequestContext* ctx,
                                            const nlohmann::json& project);

// Adds an episode with id "episode_<ms>_<fnv1a(project:kind:summary)>"; the new id.
Result<std::string> insert_autonomy_project_episode(Database& db, const RequestContext* ctx,
                                                    const Clock& clock, std::string_view project_id,
                                                    std::string_view kind, std::string_view summary,
                                                    const nlohmann::json& data);

}  // namespace sivo::db
