#include "swarm/workflow/workflow_job.h"

#include "core/json.h"
#include "core/json_member.h"
#include "core/text.h"
#include "lanes/lane_runtime_state.h"
#include "operator/door/jobs.h"
#include "server/app_state.h"
#include "server/task_runner.h"
#include "swarm/jobs/swarm_jobs.h"

namespace sivo::swarm {

using nlohmann::json;

namespace {

struct Focus {
  const char* focus;
  const char* agent;
};
constexpr Focus kDefaultFocuses[] = {
    {"reliability", "reviewer"},          {"security and privacy", "reviewer"},
    {"tests and verification", "tester"}, {"user experience", "reviewer"},
    {"implementation risk", "planner"},   {"missing context and research", "researcher"}};

bool allowed_agent(std::string_view agent) {
  for (const char* a : {"planner", "researcher", "reviewer", "tester", "summarizer"})
    if (agent == a) return true;
  return false;
}

json nullable(const std::optional<std::string>& value) { return value ? json(*value) : json(nullptr); }

}  // namespace

std::variant<std::vector<WorkflowBranch>, std::string> parse_workflow_branches(const json& request,
                                                                               std::string_view task) {
  std::vector<WorkflowBranch> branches;
  if (request.is_object() && request.contains("branches") && request["branches"].is_array()) {
    const json& list = request["branches"];
    for (size_t i = 0; i < list.size(); ++i) {
      const std::string prompt(text::trim(text_member(list[i], "prompt").value_or("")));
      if (prompt.empty()) return "branches[" + std::to_string(i) + "].prompt is required";
      std::string id(text::trim(text_member(list[i], "id").value_or("")));
      if (id.empty()) id = "branch_" + std::to_string(i + 1);
      std::string agent = text::ascii_lower(text::trim(text_member(list[i], "agent").value_or("reviewer")));
      if (!allowed_agent(agent)) agent = "reviewer";
      branches.push_back({std::move(id), std::move(agent), prompt});
    }
    if (branches.size() < 2) return std::string("workflow requires at least two branches");
    return branches;
  }
  uint64_t n = 3;
  if (request.is_object() && request.contains("n") && request["n"].is_number_integer() &&
      request["n"].get<int64_t>() >= 0)
    n = request["n"].get<uint64_t>();
  n = std::clamp<uint64_t>(n, 2, 6);
  for (uint64_t i = 0; i < n; ++i) {
    std::string id = kDefaultFocuses[i].focus;
    std::replace(id.begin(), id.end(), ' ', '_');
    branches.push_back({std::move(id), kDefaultFocuses[i].agent,
                        "Analyze this task from the " + std::string(kDefaultFocuses[i].focus) +
                            " perspective. Be concrete, preserve risks, and do not make changes.\n\nTask: " +
                            std::string(task)});
  }
  return branches;
}

db::SwarmEvent build_workflow_event(const WorkflowEventMessage& message, std::string timestamp) {
  const json data{{"agent", nullable(message.agent)},
                  {"branch_id", nullable(message.branch_id)},
                  {"data", message.data},
                  {"type", message.event_type}};
  return {message.agent.value_or("workflow"), message.event_type, dump_json(data), std::move(timestamp)};
}

int64_t start_workflow_job(server::AppState& state, std::string_view task, size_t branch_count,
                           int64_t account_id) {
  db::SwarmJob job;
  job.id = take_swarm_job_id(state);
  job.pipeline = "workflow";
  job.prompt = std::string(task);
  job.status = "running";
  job.created_at = swarm_now_text(state);
  job.account_id = account_id;
  const json data{{"branches", branch_count},
                  {"pattern", "fan_out_synthesize"},
                  {"task", std::string(task)},
                  {"type", "workflow_started"}};
  job.events.push_back({"workflow", "workflow_started", dump_json(data), job.created_at});
  operator_::store_job(state, job);
  return job.id;
}

void append_workflow_event(server::AppState& state, int64_t job_id, const WorkflowEventMessage& message) {
  if (job_id < 0) return;
  operator_::change_job(state, static_cast<uint64_t>(job_id), [&](db::SwarmJob& job) {
    job.events.push_back(build_workflow_event(message, swarm_now_text(state)));
  });
}

json branch_results_json(const std::vector<WorkflowBranchResult>& results) {
  json out = json::array();
  for (const auto& r : results)
    out.push_back(json{{"agent", r.agent}, {"id", r.id}, {"output", r.output}, {"status", r.status}});
  return out;
}

json workflow_outcome_json(const WorkflowOutcome& outcome, int64_t job_id) {
  const std::string url = operator_::job_page_url(static_cast<uint64_t>(job_id));
  return json{{"branch_results", branch_results_json(outcome.branch_results)},
              {"concurrency_limit", outcome.concurrency_limit},
              {"open_url", url},
              {"rarerorid_url", url},
              {"status", outcome.status},
              {"synthesis", outcome.synthesis}};
}

void finish_workflow_job(server::AppState& state, int64_t job_id, const WorkflowOutcome& outcome) {
  if (job_id < 0) return;
  json data = workflow_outcome_json(outcome, job_id);
  data["type"] = "workflow_done";
  operator_::change_job(state, static_cast<uint64_t>(job_id), [&](db::SwarmJob& job) {
    // A job cancelled while it ran stays cancelled; its outcome is still recorded.
    if (job.status == "running") job.status = outcome.status == "done" ? "done" : "failed";
    job.current_step = outcome.branch_results.size() + 1;
    job.events.push_back({"workflow", "workflow_done", dump_json(data), swarm_now_text(state)});
  });
}

boost::asio::awaitable<WorkflowOutcome> run_workflow_job(server::AppState& state, int64_t job_id,
                                                         WorkflowRequest request, int64_t account_id,
                                                         WorkflowEventSink extra_sink) {
  server::AppState* raw = &state;
  WorkflowEventSink sink = [raw, job_id, extra_sink](WorkflowEventMessage message) {
    append_workflow_event(*raw, job_id, message);
    if (extra_sink) extra_sink(std::move(message));
  };
  const uint64_t lanes = count_running_lane_gpus(state);
  const uint16_t port = state.lanes->ports.main;
  auto running = run_workflow(state, std::move(request), sink, lanes, port, account_id);
  WorkflowOutcome outcome = co_await std::move(running);
  finish_workflow_job(state, job_id, outcome);
  co_return outcome;
}

namespace {

// The task's own coroutine: its parameters (the state's hold among them) live in its frame.
boost::asio::awaitable<void> workflow_task(std::shared_ptr<server::AppState> held, int64_t job_id,
                                           WorkflowRequest request, int64_t account_id) {
  auto running = run_workflow_job(*held, job_id, std::move(request), account_id);
  co_await std::move(running);
}

}  // namespace

bool start_workflow_job_task(server::AppState& state, int64_t job_id, WorkflowRequest request,
                             int64_t account_id) {
  const std::function<bool(server::BackgroundTask)> spawn = state.start_task.snapshot();
  if (!spawn) return false;
  server::BackgroundTask task{"workflow_job:" + std::to_string(job_id), account_id,
                              server::TaskStage::after_listening,
                              [job_id, account_id, request = std::move(request)](
                                  std::shared_ptr<server::AppState> held, server::TaskScope&) {
                                return workflow_task(std::move(held), job_id, request, account_id);
                              }};
  return spawn(std::move(task));
}

}  // namespace sivo::swarm
