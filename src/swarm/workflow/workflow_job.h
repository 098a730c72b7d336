// A workflow as a swarm job: the branches a request names (or the default review focuses), the
// job opened "running" with its "workflow_started" event, each progress message stored as an event,
// and the job closed with the outcome ("done" or "failed", the "workflow_done" event).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <variant>
#include <vector>

#include "db/stores/shared_records.h"
#include "swarm/workflow/workflow_runner.h"

namespace sivo::swarm {

// The request's "branches" (each needs a prompt; ids default to "branch_<n>", agents to
// "reviewer"), else "n" of the default review focuses (3 by default, 2 to 6). The failure text
// when fewer than two branches remain or one lacks its prompt.
std::variant<std::vector<WorkflowBranch>, std::string> parse_workflow_branches(const nlohmann::json& request,
                                                                               std::string_view task);

// The job event of a progress message.
db::SwarmEvent build_workflow_event(const WorkflowEventMessage& message, std::string timestamp);

// Opens the job for the account and gives its id.
int64_t start_workflow_job(server::AppState& state, std::string_view task, size_t branch_count,
                           int64_t account_id);
// Stores one message as an event of the job; a job no longer in the table drops it.
void append_workflow_event(server::AppState& state, int64_t job_id, const WorkflowEventMessage& message);
// Closes the job with the outcome.
void finish_workflow_job(server::AppState& state, int64_t job_id, const WorkflowOutcome& outcome);

// The outcome as the chat's "done" event and the route show it ("status", "branch_results",
// "concurrency_limit", "synthesis", the job's links).
nlohmann::json workflow_outcome_json(const WorkflowOutcome& outcome, int64_t job_id);
nlohmann::json branch_results_json(const std::vector<WorkflowBranchResult>& results);

// Runs the workflow of an opened job and closes it; the job's account runs it. `extra_sink` also
// sees every message after it is stored (the chat relays them).
boost::asio::awaitable<WorkflowOutcome> run_workflow_job(server::AppState& state, int64_t job_id,
                                                         WorkflowRequest request, int64_t account_id,
                                                         WorkflowEventSink extra_sink = {});

// Starts run_workflow_job as a background task of the account; false when the node is stopping.
bool start_workflow_job_task(server::AppState& state, int64_t job_id, WorkflowRequest request,
                             int64_t account_id);

}  // namespace sivo::swarm
