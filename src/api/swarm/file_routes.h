// The routes of a swarm job's files: the artifact list and single files, the preview preflight
// (with the job's link token in its preview and download addresses), the preview frame served
// from the built files, the ZIP download, the deploy of a finished static site and the deployed
// apps under /apps/. Model-written pages run sandboxed (a unique origin, scripts only).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>

#include "server/route_table.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::api::swarm_routes {

server::RouteTable file_routes();

// The job's preview and download addresses, each with a fresh link token of that job.
nlohmann::json job_link_urls(server::AppState& state, int64_t job_id);

}  // namespace sivo::api::swarm_routes
