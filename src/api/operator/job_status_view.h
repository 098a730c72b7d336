// What the operator status route answers: one job reconstructed from its own events, one named
// session, or the account's current operator work. A job or session of another account is
// answered as not found.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace sivo::server {
struct AppState;
}

namespace sivo::api::operator_routes {

struct StatusView {
  int status = 200;
  nlohmann::json body;
};

// `wanted`: a job id, "swarm_<id>", or a session id named in the job's events. Blocking.
StatusView operator_job_status_view(server::AppState& state, int64_t account_id, const std::string& wanted);
// `session`: a named session id or task id; empty: the current work. Blocking.
StatusView operator_session_status_view(server::AppState& state, int64_t account_id,
                                        const std::string& session);

}  // namespace sivo::api::operator_routes
