// Swarm jobs as their writers and readers see them: a new job id, whose a job is (its account,
// and the device's owner who sees every job), and the pipeline runner, which walks a pipeline's
// roles in order, one model call each, recording each start, answer and failure as an event.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/stores/shared_records.h"
#include "server/task_runner.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::swarm {

// The counter's value, advanced by one.
int64_t take_swarm_job_id(server::AppState& state);

// The owner sees every job; any other account only its own.
bool swarm_job_visible_to(const db::SwarmJob& job, int64_t account_id);

// The job when it is in the table and visible to the account.
std::optional<db::SwarmJob> find_visible_swarm_job(server::AppState& state, int64_t job_id,
                                                   int64_t account_id);

// The current Unix seconds of the node's clock, as jobs store them.
std::string swarm_now_text(const server::AppState& state);

// The built-in pipeline of exactly this name, or none.
std::optional<db::SwarmPipeline> builtin_swarm_pipeline(std::string_view name);

// The role names of a pipeline, in order.
std::vector<std::string> pipeline_roles(const db::SwarmPipeline& pipeline);

// Runs the job's roles in order: "running", then per role `current_step`, a "start" event, one
// model call (the role's instructions and the job's goal) and its "done" or "error" event; the
// first failure ends the job "failed", the last role "done". The job's status is read before each
// step: a cancelled job stops where it is and stays cancelled, a paused one waits until it is
// resumed (or the node stops). Every change is made on the table's record under its lock.
boost::asio::awaitable<void> run_swarm_job(std::shared_ptr<server::AppState> state, server::TaskScope& scope,
                                           int64_t job_id, std::vector<std::string> roles);

// Starts run_swarm_job as a background task of the account; false when the node is stopping.
bool start_swarm_job_task(server::AppState& state, int64_t job_id, std::vector<std::string> roles,
                          int64_t account_id);

}  // namespace sivo::swarm
