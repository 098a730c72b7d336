// What the operator status route answers: one job reconstructed from its own events, one named
// session, or the account's current operator work. A job or session of another account is
// answered as not found.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "operator/door/jobs.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::api::operator_routes {

struct StatusView {
  int status = 200;
  nlohmann::json body;
};

// The account's default operator work: the book's default job when it is the account's, else the
// live record when it is the account's and no named session runs it.
std::optional<operator_::OperatorSessionEntry> account_default_operator_work(
    server::AppState& state, int64_t account, const operator_::SessionBook& book);

// `wanted`: a job id, "swarm_<id>", or a session id named in the job's events. Blocking.
StatusView operator_job_status_view(server::AppState& state, int64_t account_id, const std::string& wanted);
// `session`: "default" (the account's default operator work), a named session id or task id; empty:
// the current work (the default work while it runs, else the first running named session by id,
// else the default work that ended, else "idle"). Blocking.
StatusView operator_session_status_view(server::AppState& state, int64_t account_id,
                                        const std::string& session);

}  // namespace sivo::api::operator_routes
