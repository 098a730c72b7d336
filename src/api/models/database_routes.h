// The database repair and the cheapest liveness answer: POST /api/database/retry-open opens the
// database file again while the node runs on its in-memory fallback, switching the node's handle
// over to the file in place; GET /api/ping names the device and the port.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <utility>

#include "api/models/models_deps.h"
#include "db/database.h"
#include "server/route_table.h"

namespace sivo::api::models {

// One retry-open against `database` (blocking): the status and body of the answer. Updates the
// process's database record: cleared on success, the new reason on failure.
std::pair<int, nlohmann::json> retry_open_database(db::Database* database);
// A failed attempt at `raw_path` with `error`: logged, kept as the record's new reason, and the
// 503 answer that names the path.
std::pair<int, nlohmann::json> retry_open_failed(const std::string& raw_path, const std::string& error);

server::RouteTable database_routes(const std::shared_ptr<const ModelsDeps>& deps);

}  // namespace sivo::api::models
