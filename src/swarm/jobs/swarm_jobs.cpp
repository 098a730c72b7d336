#include "swarm/jobs/swarm_jobs.h"

#include <chrono>

#include "core/log.h"
#include "lanes/lane_runtime_state.h"
#include "operator/door/jobs.h"
#include "server/app_state.h"
#include "swarm/jobs/role_prompt.h"
#include "swarm/jobs/swarm_model_call.h"

namespace sivo::swarm {

namespace asio = boost::asio;
using nlohmann::json;

int64_t take_swarm_job_id(server::AppState& state) {
  return static_cast<int64_t>(state.next_swarm_job_id.write([](uint64_t& next) { return next++; }));
}

bool swarm_job_visible_to(const db::SwarmJob& job, int64_t account_id) {
  return account_id == kOwnerAccountId || job.account_id == account_id;
}

std::optional<db::SwarmJob> find_visible_swarm_job(server::AppState& state, int64_t job_id,
                                                   int64_t account_id) {
  if (job_id < 0) return std::nullopt;
  auto job = operator_::find_job(state, static_cast<uint64_t>(job_id));
  if (!job || !swarm_job_visible_to(*job, account_id)) return std::nullopt;
  return job;
}

std::string swarm_now_text(const server::AppState& state) { return std::to_string(state.auth.now_seconds()); }

std::optional<db::SwarmPipeline> builtin_swarm_pipeline(std::string_view name) {
  for (auto& pipeline : db::swarm_pipelines())
    if (pipeline.name == name) return pipeline;
  return std::nullopt;
}

std::vector<std::string> pipeline_roles(const db::SwarmPipeline& pipeline) {
  std::vector<std::string> roles;
  for (const auto& step : pipeline.steps) roles.push_back(step.role);
  return roles;
}

namespace {

enum class StepGate { go, wait, stop };

// Whether the runner may take its next step: only a running job goes on; a paused one waits; any
// other status (a cancel, a clear that removed it) ends the run where it is.
StepGate gate_of(const std::optional<db::SwarmJob>& job) {
  if (!job) return StepGate::stop;
  if (job->status == "running") return StepGate::go;
  if (job->status == "paused") return StepGate::wait;
  return StepGate::stop;
}

}  // namespace

asio::awaitable<void> run_swarm_job(std::shared_ptr<server::AppState> state, server::TaskScope& scope,
                                    int64_t job_id, std::vector<std::string> roles) {
  const auto id = static_cast<uint64_t>(job_id);
  std::string goal;
  int64_t account = kOwnerAccountId;
  const bool found = operator_::change_job(*state, id, [&](db::SwarmJob& job) {
    goal = job.prompt;
    account = job.account_id;
    if (job.status == "queued") job.status = "running";
  });
  if (!found) co_return;

  for (size_t k = 0; k < roles.size(); ++k) {
    const std::string& role = roles[k];
    // The status decides before each step, on the record itself: a cancel or pause made while the
    // previous call ran is never overwritten by the runner.
    StepGate gate = StepGate::stop;
    while (!scope.cancelled()) {
      gate = StepGate::stop;
      operator_::change_job(*state, id, [&](db::SwarmJob& job) {
        gate = gate_of(job);
        if (gate != StepGate::go) return;
        job.current_step = k;
        job.events.push_back({role, "start", "Starting " + role + " agent", swarm_now_text(*state)});
      });
      if (gate != StepGate::wait) break;
      auto pausing = scope.sleep(std::chrono::milliseconds(250));
      if (!co_await std::move(pausing)) co_return;
    }
    if (gate != StepGate::go || scope.cancelled()) co_return;

    SwarmModelCall call;
    call.messages = json::array({json{{"role", "system"}, {"content", build_swarm_role_prompt(role, goal)}},
                                 json{{"role", "user"}, {"content", goal}}});
    call.lane_port = state->lanes->ports.main;
    call.account_id = account;
    auto calling = call_swarm_model(*state, std::move(call));
    const Result<std::string> answer = co_await std::move(calling);

    bool stop = !answer.has_value();
    operator_::change_job(*state, id, [&](db::SwarmJob& job) {
      const bool cancelled = job.status != "running" && job.status != "paused";
      if (cancelled) {
        stop = true;
        return;
      }
      if (answer) {
        job.events.push_back({role, "done", *answer, swarm_now_text(*state)});
      } else {
        job.events.push_back({role, "error", answer.error().message, swarm_now_text(*state)});
        job.status = "failed";
      }
    });
    if (stop) co_return;
  }
  operator_::change_job(*state, id, [](db::SwarmJob& job) {
    if (job.status == "running") job.status = "done";
  });
}

bool start_swarm_job_task(server::AppState& state, int64_t job_id, std::vector<std::string> roles,
                          int64_t account_id) {
  const std::function<bool(server::BackgroundTask)> spawn = state.start_task.snapshot();
  if (!spawn) return false;
  server::BackgroundTask task{
      "swarm_job:" + std::to_string(job_id), account_id, server::TaskStage::after_listening,
      [job_id, roles = std::move(roles)](std::shared_ptr<server::AppState> held, server::TaskScope& scope) {
        return run_swarm_job(std::move(held), scope, job_id, roles);
      }};
  return spawn(std::move(task));
}

}  // namespace sivo::swarm
