// The fan-out workflow: a task's branches (role agents looking at it from different angles) run in
// parallel waves as wide as the GPUs of the running lanes allow, each branch one bounded model
// call, then one synthesis call merges their results (with the raw outputs kept when it says
// nothing). Progress goes out as messages; every failure becomes part of the outcome.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/env.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::swarm {

struct WorkflowBranch {
  std::string id;
  std::string agent;
  std::string prompt;
};

struct WorkflowRequest {
  std::optional<uint64_t> max_concurrency;
  std::string goal;
  std::vector<WorkflowBranch> branches;
};

struct WorkflowBranchResult {
  std::string id;
  std::string agent;
  std::string status;  // "done" or "error"
  std::string output;
};

struct WorkflowEventMessage {
  std::string event_type;
  std::string data;
  std::optional<std::string> branch_id;
  std::optional<std::string> agent;
};

struct WorkflowOutcome {
  std::string status;  // "done" or "completed_with_issues"
  std::vector<WorkflowBranchResult> branch_results;
  std::string synthesis_prompt;
  std::string synthesis;
  uint64_t concurrency_limit = 1;
};

// Takes each progress message; called from any io thread, one message at a time per branch.
using WorkflowEventSink = std::function<void(WorkflowEventMessage)>;

// SIVO_WORKFLOW_LLM_TIMEOUT_SECS: 90 by default, within 5 to 900.
std::chrono::seconds workflow_llm_timeout_secs(const Env& env);

// The distinct GPU indexes of the running registry lanes; 1 when there is none.
uint64_t count_running_lane_gpus(server::AppState& state);

// The lane count, lowered by a requested cap above 0, then to the branch count, at least 1.
uint64_t workflow_concurrency_limit(uint64_t lanes, std::optional<uint64_t> requested, size_t branches);

std::string build_branch_synthesis_prompt(std::string_view goal,
                                          const std::vector<WorkflowBranchResult>& results);

// The text kept when the synthesis model answered only blanks: each branch's first 80 words.
std::string synthesis_fallback_text(std::string_view goal, const std::vector<WorkflowBranchResult>& results);

// Runs the workflow; the model calls fall back on the lane `port` and run for `account_id`.
boost::asio::awaitable<WorkflowOutcome> run_workflow(server::AppState& state, WorkflowRequest request,
                                                     WorkflowEventSink sink, uint64_t lane_count,
                                                     uint16_t port, int64_t account_id);

}  // namespace sivo::swarm
