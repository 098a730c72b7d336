#include "api/agents/workflow_routes.h"

#include <charconv>
#include <variant>

#include "api/common/json_answer.h"
#include "api/common/json_body.h"
#include "core/json.h"
#include "core/text.h"
#include "core/time.h"
#include "db/settings_store.h"
#include "operator/door/jobs.h"
#include "operator/door/run.h"
#include "server/app_state.h"
#include "server/blocking_work.h"
#include "swarm/jobs/swarm_jobs.h"
#include "swarm/workflow/workflow_job.h"

namespace sivo::api::agents_routes {

using boost::asio::awaitable;
using nlohmann::json;

namespace {

using sivo::api::common::json_answer;

awaitable<http::Response> start_workflow(http::Request& request, server::AppState& state) {
  // A person starting a workflow is active, whatever becomes of the request.
  state.activity.note_user_activity(unix_seconds(state.auth.clock->system_now()));
  auto parsed = common::required_json_body(request);
  if (auto* refusal = std::get_if<http::Response>(&parsed)) co_return std::move(*refusal);
  const json body = std::get<json>(std::move(parsed));
  const auto text = [&body](const char* key) { return common::string_member(body, key); };
  const std::string pattern = text("pattern").value_or("fan_out_synthesize");
  if (pattern != "fan_out_synthesize")
    co_return json_answer(
        json{{"error", "unsupported workflow pattern"}, {"supported", {"fan_out_synthesize"}}});
  const std::string task(text::trim(text("task") ? *text("task") : text("goal").value_or("")));
  if (task.empty()) co_return json_answer(json{{"error", "task is required"}});
  auto branches = swarm::parse_workflow_branches(body, task);
  if (auto* error = std::get_if<std::string>(&branches)) co_return json_answer(json{{"error", *error}});
  swarm::WorkflowRequest run;
  run.goal = task;
  run.branches = std::get<std::vector<swarm::WorkflowBranch>>(std::move(branches));
  for (const char* key : {"concurrency", "max_concurrency"}) {
    if (body.is_object() && body.contains(key)) {
      if (body[key].is_number_integer() && body[key].get<int64_t>() >= 0)
        run.max_concurrency = body[key].get<uint64_t>();
      break;
    }
  }
  const int64_t account = request.context.account_id;
  const int64_t id = swarm::start_workflow_job(state, task, run.branches.size(), account);
  if (!swarm::start_workflow_job_task(state, id, std::move(run), account))
    operator_::change_job(state, static_cast<uint64_t>(id),
                          [](db::SwarmJob& j) { j.status = "interrupted"; });
  co_return json_answer(json{{"status", "started"},
                             {"job_id", id},
                             {"id", id},
                             {"pipeline", "workflow"},
                             {"rarerorid_url", operator_::job_page_url(static_cast<uint64_t>(id))}});
}

// ---- flows ----

std::optional<int64_t> swarm_number(std::string_view id) {
  if (!id.starts_with("swarm_")) return std::nullopt;
  id.remove_prefix(6);
  int64_t value = 0;
  const auto [ptr, ec] = std::from_chars(id.data(), id.data() + id.size(), value);
  if (ec != std::errc() || ptr != id.data() + id.size() || id.empty()) return std::nullopt;
  return value;
}

uint64_t swarm_progress(const db::SwarmJob& job) {
  if (job.status == "done") return 100;
  if (job.status == "failed") return 0;
  return job.events.empty() ? 0 : 50;
}

// The current operator job when the caller may see it (its own, or any for the owner).
std::optional<operator_::OperatorRecord> visible_operator_job(server::AppState& state, int64_t account) {
  auto record = operator_::operator_jobs(state).live.read([](const auto& slot) { return slot; });
  if (!record || (account != kOwnerAccountId && record->account_id != account)) return std::nullopt;
  return record;
}

awaitable<http::Response> list_flows(http::Request& request, server::AppState& state) {
  const int64_t account = request.context.account_id;
  json flows = json::array();
  const std::vector<db::SwarmJob> jobs = state.swarm_jobs.read([&](const std::map<uint64_t, json>& table) {
    std::vector<db::SwarmJob> out;
    for (const auto& [id, value] : table)
      if (auto job = db::swarm_job_from_json(value); job && swarm::swarm_job_visible_to(*job, account))
        out.push_back(std::move(*job));
    return out;
  });
  for (const auto& job : jobs)
    flows.push_back(json{{"created_at", job.created_at},
                         {"id", "swarm_" + std::to_string(job.id)},
                         {"name", job.pipeline},
                         {"progress", swarm_progress(job)},
                         {"status", job.status},
                         {"type", "swarm"}});
  if (auto op = visible_operator_job(state, account))
    flows.push_back(json{{"created_at", 0},
                         {"id", "op_" + op->session_id},
                         {"name", op->task},
                         {"progress", operator_::is_terminal_run_status(op->status) ? 100 : 50},
                         {"status", op->status},
                         {"type", "operator"}});
  // The daemon fires the owner's scheduled tasks, so only the owner sees them among the flows.
  if (account == kOwnerAccountId) {
    const auto runs = state.daemon_state.read([](const server::DaemonState& daemon) {
      return daemon.running ? daemon.task_last_run : std::map<std::string, uint64_t>{};
    });
    for (const auto& [key, when] : runs)
      flows.push_back(json{{"id", "cron_" + key},
                           {"last_run", when},
                           {"name", key},
                           {"progress", 100},
                           {"status", "scheduled"},
                           {"type", "cron"}});
  }
  auto read_background = [&state, account] {
    return db::read_setting_row(*state.database, db::settings_owner_id(account, "background_tasks"),
                                "background_tasks");
  };
  auto reading = server::run_blocking_work(state, read_background);
  const std::optional<std::string> background = co_await std::move(reading);
  if (background)
    if (Result<json> list = parse_json(*background); list && list->is_array())
      for (const auto& item : *list) {
        auto field = [&](const char* key) -> std::optional<std::string> {
          if (!item.is_object() || !item.contains(key) || !item[key].is_string()) return std::nullopt;
          return item[key].get<std::string>();
        };
        const std::string status = field("status").value_or("pending");
        flows.push_back(json{{"id", "bg_" + field("id").value_or(field("name").value_or("unknown"))},
                             {"name", field("name").value_or("unknown")},
                             {"progress", status == "running" ? 50
                                          : status == "done"  ? 100
                                                              : 0},
                             {"status", status},
                             {"type", "background"}});
      }
  co_return json_answer(json{{"count", flows.size()}, {"flows", std::move(flows)}});
}

// The operator job a flow id names: "op_" and the job's own task id, never any other text.
std::optional<operator_::OperatorRecord> named_operator_job(server::AppState& state, std::string_view id,
                                                            int64_t account) {
  if (!id.starts_with("op_")) return std::nullopt;
  auto op = visible_operator_job(state, account);
  if (!op || op->session_id != id.substr(3)) return std::nullopt;
  return op;
}

awaitable<http::Response> flow_detail(http::Request& request, server::AppState& state) {
  const std::string id(request.param("id").value_or(""));
  const int64_t account = request.context.account_id;
  if (auto number = swarm_number(id))
    if (auto job = swarm::find_visible_swarm_job(state, *number, account)) {
      json events = json::array();
      for (const auto& e : job->events)
        events.push_back(json{
            {"agent", e.agent}, {"data", e.data}, {"event_type", e.event_type}, {"timestamp", e.timestamp}});
      const bool has_result = job->status == "done" && !job->events.empty();
      co_return json_answer(json{{"created_at", job->created_at},
                                 {"events", std::move(events)},
                                 {"id", id},
                                 {"name", job->pipeline},
                                 {"progress", swarm_progress(*job)},
                                 {"result", has_result ? json(job->events.back().data) : json(nullptr)},
                                 {"status", job->status},
                                 {"type", "swarm"}});
    }
  if (auto op = named_operator_job(state, id, account))
    co_return json_answer(
        json{{"id", id},
             {"name", op->task},
             {"result",
              op->outcome
                  ? parse_json(operator_::operator_result_json(*op->outcome).dump()).value_or(json(nullptr))
                  : json(nullptr)},
             {"status", op->status},
             {"type", "operator"}});
  co_return json_answer(json{{"error", "flow not found"}, {"id", id}});
}

// Sets the swarm job's status when `allowed` says so; none when the flow names no visible job.
std::optional<bool> set_swarm_status(server::AppState& state, const std::string& id, int64_t account,
                                     const std::string& status,
                                     const std::function<bool(const db::SwarmJob&)>& allowed) {
  const auto number = swarm_number(id);
  if (!number || !swarm::find_visible_swarm_job(state, *number, account)) return std::nullopt;
  bool changed = false;
  operator_::change_job(state, static_cast<uint64_t>(*number), [&](db::SwarmJob& job) {
    if (!allowed(job)) return;
    job.status = status;
    changed = true;
  });
  return changed;
}

awaitable<http::Response> cancel_flow(http::Request& request, server::AppState& state) {
  const std::string id(request.param("id").value_or(""));
  const int64_t account = request.context.account_id;
  if (set_swarm_status(state, id, account, "cancelled", [](const db::SwarmJob&) { return true; }))
    co_return json_answer(json{{"id", id}, {"ok", true}, {"status", "cancelled"}});
  if (auto op = named_operator_job(state, id, account)) {
    if (operator_::is_terminal_run_status(op->status))
      co_return json_answer(
          json{{"error", "operator already finished"}, {"id", id}, {"ok", false}, {"status", op->status}});
    operator_::raise_operator_job_cancel_flag(operator_::operator_runs(state), op->session_id);
    operator_::operator_jobs(state).live.write([&](std::optional<operator_::OperatorRecord>& slot) {
      if (slot && slot->session_id == op->session_id && !operator_::is_terminal_run_status(slot->status))
        slot->status = "cancelled";
    });
    co_return json_answer(json{{"id", id}, {"ok", true}, {"status", "cancelled"}});
  }
  co_return json_answer(json{{"error", "flow not found"}, {"ok", false}});
}

awaitable<http::Response> pause_flow(http::Request& request, server::AppState& state) {
  const std::string id(request.param("id").value_or(""));
  // Only a job still at work pauses: a finished job keeps its ending.
  auto changed = set_swarm_status(
      state, id, request.context.account_id, "paused",
      [](const db::SwarmJob& job) { return job.status == "running" || job.status == "queued"; });
  if (changed && *changed) co_return json_answer(json{{"id", id}, {"ok", true}, {"status", "paused"}});
  co_return json_answer(json{{"error", "flow not found or not pausable"}, {"ok", false}});
}

awaitable<http::Response> resume_flow(http::Request& request, server::AppState& state) {
  const std::string id(request.param("id").value_or(""));
  auto changed = set_swarm_status(state, id, request.context.account_id, "running",
                                  [](const db::SwarmJob& job) { return job.status == "paused"; });
  if (changed && *changed) co_return json_answer(json{{"id", id}, {"ok", true}, {"status", "running"}});
  co_return json_answer(json{{"error", "flow not found or not paused"}, {"ok", false}});
}

}  // namespace

server::RouteTable workflow_routes() {
  using server::RouteAccess;
  // A workflow runs the device's models for a while: the owner's to start. Flows are every
  // account's own.
  return {
      {.method = "POST",
       .path = "/api/workflow",
       .handler = start_workflow,
       .access = RouteAccess::owner_sign_in},
      {.method = "GET", .path = "/api/flows", .handler = list_flows},
      {.method = "GET", .path = "/api/flows/{id}", .handler = flow_detail},
      {.method = "POST", .path = "/api/flows/{id}/cancel", .handler = cancel_flow},
      {.method = "POST", .path = "/api/flows/{id}/pause", .handler = pause_flow},
      {.method = "POST", .path = "/api/flows/{id}/resume", .handler = resume_flow},
  };
}

}  // namespace sivo::api::agents_routes
