#include "operator/jobs/operator_jobs.h"

#include <charconv>
#include <chrono>
#include <functional>

#include "core/env_table.h"
#include "core/json.h"
#include "core/redact.h"
#include "core/text.h"
#include "core/time.h"
#include "db/settings_store.h"
#include "operator/entry/run_closing.h"
#include "operator/jobs/job_status.h"
#include "operator/run/fan_out.h"
#include "operator/run/operator_services.h"
#include "server/app_state.h"
#include "server/swarm_job_file.h"

namespace sivo::operator_ {
namespace {

using nlohmann::json;

constexpr uint64_t kDefaultRunTimeoutSecs = 2'592'000;  // 30 days
constexpr uint64_t kDefaultSessionMaxSecs = 21'600;     // 6 hours

std::optional<uint64_t> whole_number(std::string_view text) {
  uint64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end || text.empty()) return std::nullopt;
  return value;
}

// The node clock's Unix seconds, as the job rows store them.
std::string now_seconds_text(const JobTable& table) { return std::to_string(table.auth.now_seconds()); }

}  // namespace

JobTable::JobTable(server::AppState& state)
    : jobs(state.swarm_jobs),
      saver(state.swarm_job_saver),
      next_id(state.next_swarm_job_id),
      auth(state.auth) {}

bool change_job(JobTable table, uint64_t job_id, const std::function<void(db::SwarmJob&)>& change) {
  // The read, the change and the write happen under one hold of the map, so a writer of the same
  // job in between is never lost; the table goes to the one saver as the save rule says.
  std::optional<std::map<uint64_t, json>> snapshot;
  const bool found = table.jobs.write([&](std::map<uint64_t, json>& jobs) {
    auto it = jobs.find(job_id);
    if (it == jobs.end()) return false;
    std::optional<db::SwarmJob> job = db::swarm_job_from_json(it->second);
    if (!job) return false;
    change(*job);
    it->second = db::swarm_job_to_json(*job);
    if (server::job_update_is_saved(*job) && table.saver) snapshot = jobs;
    return true;
  });
  if (snapshot) table.saver->save(std::move(*snapshot));
  return found;
}

OperatorJobs& operator_jobs(server::AppState& state) {
  return *state.operator_jobs.write([](std::shared_ptr<OperatorJobs>& held) {
    if (!held) held = std::make_shared<OperatorJobs>();
    return held;
  });
}

bool is_operator_agent_kind(std::string_view pipeline) {
  return pipeline == "operator" || pipeline == "operator_build";
}

uint64_t operator_run_timeout_secs(const Env& env) {
  const std::optional<std::string> raw = env.get("SIVO_OPERATOR_RUN_TIMEOUT_SECS");
  if (!raw) return kDefaultRunTimeoutSecs;
  const std::optional<uint64_t> value = whole_number(*raw);
  if (!value || *value < 60) return kDefaultRunTimeoutSecs;
  return *value;
}

uint64_t operator_session_max_secs(const Env& env) {
  const std::optional<std::string> raw = env.get("SIVO_OPERATOR_SESSION_MAX_SECS");
  if (!raw) return kDefaultSessionMaxSecs;
  const std::optional<uint64_t> value = whole_number(text::trim(*raw));
  if (!value || *value == 0) return kDefaultSessionMaxSecs;
  return std::clamp<uint64_t>(*value, 60, 86'400);
}

uint64_t operator_stop_wait_secs(const Env& env) {
  return static_cast<uint64_t>(env::integer(env, "SIVO_OPERATOR_STOP_WAIT_SECS"));
}

uint64_t operator_finalize_grace_secs(const Env& env) {
  return static_cast<uint64_t>(env::integer(env, "SIVO_OPERATOR_FINALIZE_GRACE_SECS"));
}

boost::asio::awaitable<uint32_t> operator_worker_slots(std::shared_ptr<OperatorServices> services) {
  const Env& env = services->environment();
  if (const std::optional<std::string> raw = env.get("SIVO_OPERATOR_WORKER_SLOTS")) {
    const std::optional<uint64_t> value = whole_number(text::trim(*raw));
    if (value && *value > 0) co_return static_cast<uint32_t>(std::min<uint64_t>(*value, 16));
  }
  boost::asio::awaitable<uint32_t> counting = current_worker_slots(std::move(services));
  co_return co_await std::move(counting);
}

std::optional<db::SwarmJob> find_job(JobTable table, uint64_t job_id) {
  return table.jobs.read([&](const std::map<uint64_t, json>& jobs) -> std::optional<db::SwarmJob> {
    auto it = jobs.find(job_id);
    if (it == jobs.end()) return std::nullopt;
    return db::swarm_job_from_json(it->second);
  });
}

void store_job(JobTable table, const db::SwarmJob& job) {
  server::track_job_updates(table.jobs, table.saver, job);
}

void append_job_event(JobTable table, uint64_t job_id, std::string event_type, std::string data) {
  change_job(table, job_id, [&](db::SwarmJob& job) {
    job.events.push_back(
        db::SwarmEvent{"operator", std::move(event_type), std::move(data), now_seconds_text(table)});
  });
}

uint64_t take_operator_job_number(JobTable table) {
  return table.next_id.write([](uint64_t& next) { return next++; });
}

uint64_t launch_operator_job(JobTable table, std::string_view task, std::string_view pipeline,
                             std::string_view status, std::optional<std::string> model, int64_t account_id,
                             bool from_message) {
  const uint64_t id = take_operator_job_number(table);
  launch_numbered_operator_job(table, id, task, pipeline, status, std::move(model), account_id, from_message);
  return id;
}

void launch_numbered_operator_job(JobTable table, uint64_t id, std::string_view task,
                                  std::string_view pipeline, std::string_view status,
                                  std::optional<std::string> model, int64_t account_id, bool from_message) {
  // The job's prompt is what its run reads; its events are shown, with a typed key masked.
  json data = {{"type", "op_run_started"},
               {"task", redact::mask_secrets_in_text(task)},
               {"pipeline", std::string(pipeline)},
               {"account_id", account_id}};
  if (model && !model->empty()) data["model"] = *model;
  if (from_message) data["origin"] = "message";
  db::SwarmJob job;
  job.id = static_cast<int64_t>(id);
  job.pipeline = std::string(pipeline);
  job.prompt = std::string(task);
  job.status = std::string(status);
  job.created_at = now_seconds_text(table);
  job.account_id = account_id;
  job.events.push_back(db::SwarmEvent{"operator", "start", dump_json(data), job.created_at});
  store_job(table, job);
}

std::optional<uint64_t> next_queued_operator_job(JobTable table) {
  return table.jobs.read([](const std::map<uint64_t, json>& jobs) -> std::optional<uint64_t> {
    for (const auto& [id, value] : jobs) {
      if (is_operator_agent_kind(value.value("pipeline", std::string())) &&
          value.value("status", std::string()) == "queued")
        return id;  // the map is in id order
    }
    return std::nullopt;
  });
}

uint64_t operator_queue_position(JobTable table, uint64_t job_id) {
  return table.jobs.read([&](const std::map<uint64_t, json>& jobs) {
    uint64_t ahead = 0;
    for (const auto& [id, value] : jobs) {
      if (id >= job_id) break;
      if (is_operator_agent_kind(value.value("pipeline", std::string())) &&
          value.value("status", std::string()) == "queued")
        ++ahead;
    }
    return ahead + 1;
  });
}

bool operator_job_from_message(const db::SwarmJob& job) {
  for (const auto& event : job.events) {
    if (event.event_type != "start") continue;
    Result<json> data = parse_json(event.data);
    return data && data->is_object() && data->value("origin", json()) == json("message");
  }
  return false;
}

int64_t operator_job_account(const db::SwarmJob& job) {
  for (const auto& event : job.events) {
    if (event.event_type != "start") continue;
    Result<json> data = parse_json(event.data);
    if (data && data->is_object()) {
      auto it = data->find("account_id");
      if (it != data->end() && it->is_number_integer()) return it->get<int64_t>();
    }
  }
  return kOwnerAccountId;
}

std::optional<std::string> claim_operator_record(OperatorJobs& jobs, OperatorRuns& runs,
                                                 OperatorRecord record, bool preempt) {
  std::optional<std::string> raise;
  std::optional<std::string> holder =
      jobs.live.write([&](std::optional<OperatorRecord>& slot) -> std::optional<std::string> {
        if (slot && !is_terminal_run_status(slot->status)) {
          if (!preempt || !slot->replaceable) return slot->session_id;
          raise = slot->session_id;
        }
        slot = std::move(record);
        return std::nullopt;
      });
  if (raise) raise_operator_job_cancel_flag(runs, *raise);
  return holder;
}

std::optional<std::chrono::steady_clock::time_point> operator_run_verdict_due(OperatorRuns& runs,
                                                                              std::string_view session_id) {
  std::shared_ptr<RunContext> run;
  {
    std::lock_guard lock(runs.mutex);
    auto it = runs.jobs.find(std::string(session_id));
    if (it != runs.jobs.end()) run = it->second.lock();
  }
  const int64_t due = run ? run->verdict_due_ns.load() : 0;
  if (due == 0) return std::nullopt;
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(due));
}

void raise_operator_job_cancel_flag(OperatorRuns& runs, std::string_view session_id, bool timed_out) {
  std::shared_ptr<RunContext> run;
  {
    std::lock_guard lock(runs.mutex);
    auto it = runs.jobs.find(std::string(session_id));
    if (it != runs.jobs.end()) run = it->second.lock();
  }
  if (!run) return;
  if (timed_out) run->timed_out.store(true);
  run->cancel();
}

std::string job_page_url(uint64_t job_id) { return "/rarerorid.html?job=" + std::to_string(job_id); }

void collect_operator_job_result(JobTable table, uint64_t job_id, const OperatorResult& result,
                                 const std::vector<std::string>& artifact_files,
                                 std::optional<json> final_report) {
  json data = {{"summary", result.summary},        {"files_changed", result.files_changed},
               {"artifact_files", artifact_files}, {"iterations", result.iterations},
               {"status", result.status},          {"rarerorid_url", job_page_url(job_id)},
               {"open_url", job_page_url(job_id)}};
  if (final_report) data["final_report"] = std::move(*final_report);
  const std::string status = job_status_from_result(result);
  change_job(table, job_id, [&](db::SwarmJob& job) {
    job.status = status;
    job.current_step = 1;
    job.events.push_back(db::SwarmEvent{"operator", "done", dump_json(data), now_seconds_text(table)});
  });
}

std::optional<json> job_final_report(const OperatorServices& services, const OperatorResult& result,
                                     int64_t account_id, std::string request) {
  if (!services.reports) return std::nullopt;
  FinalReportShelf* shelf = services.node.runs ? &services.node.runs->final_reports : nullptr;
  // The report is stored and shown: a key the person typed appears in it masked.
  return services.reports->final_report(
      result_report_ask(shelf, redact::mask_secrets_in_text(request), result, account_id));
}

void wait_operator_job_result(JobTable table, std::string summary, std::string status, uint64_t job_id) {
  OperatorResult result;
  result.summary = std::move(summary);
  result.status = std::move(status);
  collect_operator_job_result(table, job_id, result, {});
}

}  // namespace sivo::operator_
