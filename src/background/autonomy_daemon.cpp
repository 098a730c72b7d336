#include "background/autonomy_daemon.h"
#include "background/self_fix_ticks.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "autonomy/cron_schedule.h"
#include "autonomy/goals.h"
#include "background/auto_dream.h"
#include "background/main_lane_slot.h"
#include "background/person_activity.h"
#include "background/project_work.h"
#include "chat/state/achievements.h"
#include "chat/state/chat_state.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "core/time.h"
#include "db/settings_document.h"
#include "db/settings_store.h"
#include "db/stores/scheduled_tasks.h"
#include "db/stores/skill_store.h"
#include "lanes/lane_probes.h"
#include "lanes/lane_runtime_state.h"
#include "lanes/loopback_socket.h"
#include "operator/door/jobs.h"
#include "providers/model_provider.h"
#include "server/app_state.h"
#include "server/blocking_work.h"
#include "server/daemon_record.h"
#include "swarm/jobs/role_prompt.h"

namespace sivo::background {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
namespace op = sivo::operator_;

constexpr std::array<uint16_t, 4> kOllamaPorts{11434, 11435, 11436, 11437};

const Env& env_of(server::AppState& state) { return *state.auth.env; }

int64_t now_secs(server::TaskScope& scope) { return unix_seconds(scope.clock().system_now()); }


// Whether `active_model` names an enabled provider that is not a local engine.
bool active_model_has_provider(server::AppState& state) {
  if (!state.database) return false;
  const auto active = db::read_setting_row(*state.database, kOwnerAccountId, "active_model");
  if (!active) return false;
  const std::string_view model = text::trim(*active);
  const size_t cut = model.find_first_of("/:");
  if (cut == std::string_view::npos || cut == 0) return false;
  const auto providers =
      providers::load_model_providers(*state.database, nullptr, env_of(state), state.lanes->ports.main);
  const auto provider = providers::find_enabled_provider(providers, model.substr(0, cut));
  return provider && !providers::is_local_engine_kind(provider->provider_type);
}

bool operator_busy(server::AppState& state, const DaemonLoop& loop) {
  if (!loop.pending_jobs.empty() || !loop.pending_milestones.empty()) return true;
  const bool live = op::operator_jobs(state).live.read(
      [](const std::optional<op::OperatorRecord>& r) { return r && !op::is_terminal_run_status(r->status); });
  return live || op::next_queued_operator_job(state).has_value();
}

// The person was active (a chat turn, operator work, the page) within SIVO_BACKGROUND_GRACE_SECS.
bool within_background_grace(server::AppState& state, int64_t now) {
  return background::within_background_grace(read_person_activity(state), env_of(state), now);
}

void record_task_run(server::AppState& state, const std::string& name, uint64_t now) {
  state.daemon_state.write([&](server::DaemonState& daemon) {
    daemon.tasks_executed += 1;
    daemon.last_check = now;
    daemon.task_last_run[name] = now;
    if (state.database) server::save_daemon_state(*state.database, daemon);
  });
  if (state.database) (void)db::mark_task_run(*state.database, kOwnerAccountId, name);
}

// A completed run earns the companion its reward.
void reward_companion(server::AppState& state, int64_t now) {
  state.companion.write([&](server::CompanionState& companion) {
    companion.tasks_completed += 1;
    companion.xp += 10;
    companion.level = static_cast<uint32_t>(std::min<uint64_t>(companion.xp / 100 + 1, 100));
    companion.mood = "excited";
    // "Night Owl" is the person's night: the device's local clock, as every other award reads it.
    sivo::chat::award_achievements(companion,
                                   std::chrono::system_clock::time_point(std::chrono::seconds(now)));
  });
}

}  // namespace

void settle_pending_jobs(server::AppState& state, DaemonLoop& loop, int64_t now) {
  for (auto it = loop.pending_jobs.begin(); it != loop.pending_jobs.end();) {
    const std::optional<db::SwarmJob> job = op::find_job(state, it->first);
    const std::string status = job ? job->status : "lost";
    if (status == "queued" || status == "running") {
      ++it;
      continue;
    }
    const EndedScheduledRun ended = ended_scheduled_run(job);
    if (ended.timed_out)
      log::out(fmt::format("[ZEVOZU] Task '{}' exceeded {}s; deferring further work", it->second,
                           op::operator_run_timeout_secs(env_of(state))));
    else
      log::out(fmt::format("[ZEVOZU] Task '{}' completed: {}", it->second, status));
    record_task_run(state, it->second, static_cast<uint64_t>(now));
    if (ended.completed) reward_companion(state, now);
    it = loop.pending_jobs.erase(it);
  }
}

namespace {

// The owner's projects as the daemon works them.
RequestContext owner_context() {
  RequestContext ctx;
  ctx.account_id = kOwnerAccountId;
  return ctx;
}

// The last thing the job's run said: its newest event's text.
autonomy::MilestoneRunOutcome run_outcome_of(const std::optional<db::SwarmJob>& job) {
  if (!job || job->events.empty()) return {};
  return autonomy::milestone_run_outcome(job->events.back().data);
}

// Records the milestone attempts whose operator jobs ended, then lets the phase evaluator judge
// the phase with what they left.
boost::asio::awaitable<void> settle_milestones(std::shared_ptr<server::AppState> state, DaemonLoop& loop) {
  std::vector<std::pair<autonomy::MilestoneAttempt, std::optional<db::SwarmJob>>> ended;
  for (auto it = loop.pending_milestones.begin(); it != loop.pending_milestones.end();) {
    std::optional<db::SwarmJob> job = op::find_job(*state, it->first);
    const std::string status = job ? job->status : "lost";
    if (status == "queued" || status == "running") {
      ++it;
      continue;
    }
    ended.emplace_back(it->second, std::move(job));
    it = loop.pending_milestones.erase(it);
  }
  if (ended.empty()) co_return;
  auto record = [state, ended] {
    const RequestContext ctx = owner_context();
    for (const auto& [attempt, job] : ended) {
      const std::string status = job ? job->status : "lost";
      const autonomy::MilestoneRunOutcome run = run_outcome_of(job);
      log::out(fmt::format("[Closet] Mission '{}': milestone '{}' run finished status={} iters={} files={}",
                           attempt.project_name, attempt.milestone, status, run.iterations,
                           run.files_changed.size()));
      autonomy::record_milestone_attempt(project_services(*state, ctx), attempt, status, run);
    }
    evaluate_project_phase(*state, ctx);
    return true;
  };
  auto recording = server::run_blocking_work(*state, record);
  co_await std::move(recording);
}

// The project step of a running cycle: retire, tick and, while the user is idle and the operator
// free, queue the next milestone (one at a time; the cycle never waits for its run).
boost::asio::awaitable<void> advance_projects(std::shared_ptr<server::AppState> state, DaemonLoop& loop,
                                              bool grace) {
  auto step = [state] {
    const RequestContext ctx = owner_context();
    (void)autonomy::retire_milestone_missions(project_services(*state, ctx));
    if (const auto ticked = tick_long_horizon(*state, ctx, /*force=*/false))
      log::out(fmt::format("[ZEVOZU] Long-horizon checkpoint: {}", ticked->dump()));
    return true;
  };
  auto stepping = server::run_blocking_work(*state, step);
  co_await std::move(stepping);
  if (grace || operator_busy(*state, loop)) co_return;
  auto take = [state] { return autonomy::take_milestone_attempt(project_services(*state, owner_context())); };
  auto taking = server::run_blocking_work(*state, take);
  const std::optional<autonomy::MilestoneAttempt> attempt = co_await std::move(taking);
  if (!attempt) co_return;
  log::out(fmt::format("[Closet] Mission '{}': building milestone '{}' in {}", attempt->project_name,
                       attempt->milestone, attempt->workspace.string()));
  const uint64_t job =
      op::launch_operator_job(*state, attempt->prompt, "operator", "queued", std::nullopt, kOwnerAccountId);
  loop.pending_milestones[job] = *attempt;
  op::kick_operator_job_pump(*state);
}

bool daemon_running(server::AppState& state) {
  return state.daemon_state.read([](const server::DaemonState& d) { return d.running; });
}

uint64_t djb2(std::string_view text) {
  uint64_t h = 5381;
  for (unsigned char c : text) h = h * 33 + c;
  return h;
}

boost::asio::awaitable<void> keep_heartbeats(std::shared_ptr<server::AppState> state,
                                             server::TaskScope& scope, DaemonLoop& loop,
                                             const DaemonTiming& timing) {
  std::shared_ptr<lanes::WorkAdmission> admission = sivo::chat::chat_state(*state).work_admission(*state);
  for (AgentHeartbeat& beat : loop.heartbeats) {
    if (beat.interval_secs == 0 || scope.cancelled()) continue;
    const bool front = beat.name == "sivo" || beat.name == "operator" || beat.name == "coder";
    if (front && admission->background_yield_reason(lanes::ModelBackend::local_engine)) continue;
    const auto now = static_cast<uint64_t>(now_secs(scope));
    if (beat.last_run != 0 && now - beat.last_run < beat.interval_secs) continue;
    const uint64_t h = djb2(beat.name) % 300;
    if (h != 0 && timing.heartbeat_stagger.count() > 0) {
      const bool go_on = co_await scope.sleep(timing.heartbeat_stagger * static_cast<int64_t>(h % 10));
      if (!go_on) co_return;
    }
    const auto started = scope.clock().steady_now();
    log::out(fmt::format("[Autonomy] Heartbeat: {} waking up", beat.name));
    const std::string user = fmt::format(
        "You are the {} agent. Check your inbox, review pending tasks, and take action on anything due. "
        "Report "
        "what you did.",
        beat.name);
    const context::MessageList messages{
        json{{"role", "system"}, {"content", swarm::build_swarm_role_prompt(beat.name, user)}},
        json{{"role", "user"}, {"content", user}}};
    // Port 0 is the scheduler's health-check mode: it contacts no model and answers at once; the
    // beat keeps the agent's liveness record, and a text back is its success.
    auto call = [admission, state, messages] {
      return admission->schedule_background_call(*state->http_client, messages, 0.2, 768, 0,
                                                 std::chrono::seconds(120));
    };
    auto running_call = server::run_blocking_work(*state, call);
    const Result<std::string> reply = co_await std::move(running_call);
    const std::string status = reply ? "succeeded" : "failed";
    beat.last_run = static_cast<uint64_t>(now_secs(scope));
    beat.runs += 1;
    beat.last_status = status;
    beat.last_duration_ms = static_cast<uint64_t>(
        std::chrono::duration_cast<milliseconds>(scope.clock().steady_now() - started).count());
    beat.consecutive_failures = status == "failed" ? beat.consecutive_failures + 1 : 0;
    log::out(fmt::format("[Autonomy] Heartbeat: {} \xE2\x80\x94 {}", beat.name, status));
  }
}

boost::asio::awaitable<void> fire_scheduled_tasks(std::shared_ptr<server::AppState> state,
                                                  server::TaskScope& scope, DaemonLoop& loop,
                                                  const SystemHealth& health, bool grace) {
  const int64_t now = now_secs(scope);
  auto list = [state] { return db::list_scheduled_tasks(*state->database, nullptr); };
  auto running_list = server::run_blocking_work(*state, list);
  const Result<json> listed = co_await std::move(running_list);
  const int64_t after = loop.tasks_checked_until;
  loop.tasks_checked_until = now;
  if (!listed) co_return;
  const server::DaemonState daemon = state->daemon_state.snapshot();
  std::vector<DueTask> due = due_scheduled_tasks(*listed, daemon, after, now);
  // A task deferred while the operator was busy keeps its minute until it runs (within the
  // catch-up reach), as long as it is still listed.
  for (auto& [name, waiting] : loop.deferred) {
    const bool listed_still = std::ranges::any_of(*listed, [&](const json& row) {
      return row.is_object() && row.value("name", "") == name && row.value("enabled", json()) == json(true);
    });
    const bool fresh = now - waiting.minute < autonomy::kMaxCatchUpMinutes * 60;
    if (listed_still && fresh && std::ranges::none_of(due, [&](const DueTask& d) { return d.name == name; }))
      due.push_back(waiting);
  }
  loop.deferred.clear();
  for (const DueTask& task : due) {
    if (!daemon_running(*state)) co_return;
    if (task.health_only) {
      log::out(fmt::format("[ZEVOZU] Health check: llm_ok={} disk_ok={}", health.llm_ok, health.disk_ok));
      record_task_run(*state, task.name, static_cast<uint64_t>(now));
      continue;
    }
    const bool busy = operator_busy(*state, loop);
    if (busy || grace) {
      log::out(fmt::format(
          "[ZEVOZU] Deferring scheduled Operator task '{}' (foreground_chat={}, operator_busy={})", task.name,
          grace, busy));
      loop.deferred[task.name] = task;
      continue;
    }
    log::out(fmt::format("[ZEVOZU] Running scheduled task: {} (cron: {})", task.name, task.cron));
    const uint64_t job =
        op::launch_operator_job(*state, task.prompt, "operator", "queued", std::nullopt, kOwnerAccountId);
    loop.pending_jobs[job] = task.name;
    // The minute is taken now, so a second cycle of it never queues the task again.
    state->daemon_state.write(
        [&](server::DaemonState& d) { d.task_last_run[task.name] = static_cast<uint64_t>(now); });
    op::kick_operator_job_pump(*state);
  }
}

boost::asio::awaitable<void> review_memories(std::shared_ptr<server::AppState> state,
                                             server::TaskScope& scope) {
  std::shared_ptr<lanes::WorkAdmission> admission = sivo::chat::chat_state(*state).work_admission(*state);
  auto review = [state, admission, clock = &scope.clock()] {
    const bool free = node_main_lane_slot_free(*state);
    const AutoDreamAsk ask = [&](const std::string& system, const std::string& user, uint32_t max_tokens) {
      const context::MessageList messages{json{{"role", "system"}, {"content", system}},
                                          json{{"role", "user"}, {"content", user}}};
      return admission->schedule_background_call(*state->http_client, messages, 0.2, max_tokens,
                                                 state->lanes->ports.main, std::chrono::seconds(120));
    };
    RequestContext owner;
    return run_auto_dream(*state->database, owner, *clock, free, ask);
  };
  auto running_review = server::run_blocking_work(*state, review);
  const AutoDreamOutcome outcome = co_await std::move(running_review);
  if (outcome.deleted > 0)
    log::out(fmt::format("[AutoDream] removed {} stale memory entr{}", outcome.deleted,
                         outcome.deleted == 1 ? "y" : "ies"));
}

}  // namespace

EndedScheduledRun ended_scheduled_run(const std::optional<db::SwarmJob>& job) {
  if (!job || (job->status != "done" && job->status != "partial" && job->status != "failed")) return {};
  // The run's own status is in the result its job recorded last.
  for (auto event = job->events.rbegin(); event != job->events.rend(); ++event) {
    if (event->event_type != "done") continue;
    const Result<json> result = parse_json(event->data);
    if (result && result->is_object() && result->value("status", json()) == "timeout")
      return {.timed_out = true, .completed = false};
    break;
  }
  return {.timed_out = false, .completed = true};
}

// A TCP connection to 127.0.0.1:port accepted within 250 ms.
bool loopback_port_accepts(uint16_t port) {
  return lanes::LoopbackSocket::connect(port, std::chrono::milliseconds(250)).has_value();
}

DaemonTiming daemon_timing(const Env& env) {
  return DaemonTiming{milliseconds(env::clamped_int(env, "SIVO_DAEMON_CYCLE_MS", 60000, 50, 3600000)),
                      milliseconds(env::clamped_int(env, "SIVO_DAEMON_JITTER_MS", 10000, 0, 600000)),
                      milliseconds(env::clamped_int(env, "SIVO_HEARTBEAT_STAGGER_MS", 1000, 0, 60000))};
}

std::chrono::milliseconds daemon_cycle_jitter(const DaemonTiming& timing, int64_t nanos) {
  const int64_t span = timing.jitter.count();
  if (span <= 0 || nanos < 0) return milliseconds(0);
  if (span < 1000) return milliseconds(nanos % (span + 1));
  return std::chrono::seconds(nanos % (span / 1000 + 1));
}

std::chrono::milliseconds daemon_cycle_interval(const DaemonTiming& timing,
                                                const server::PhonePresenceState& reported,
                                                const PersonActivity& activity, int64_t now_s) {
  const bool person_active = activity.idle_seconds(now_s) < 301;
  if (reported.updated_at == 0 || person_active) return timing.cycle;
  const auto poll = static_cast<int64_t>(std::clamp<uint64_t>(reported.background_poll_secs, 60, 3600));
  return milliseconds(timing.cycle.count() * poll / 60);
}

SystemHealth check_system_health(server::AppState& state) {
  const Clock& clock = *state.auth.clock;
  const auto started = clock.steady_now();
  SystemHealth health;
  const uint16_t port = state.lanes->ports.main;
  const bool lane =
      port != 0 && lanes::probe_loopback_health(state.lanes->api_keys, state.lanes->port_holds, port);
  for (size_t i = 0; i < kOllamaPorts.size(); ++i)
    health.ollama_up[i] = loopback_port_accepts(kOllamaPorts[i]);
  const bool ollama = std::ranges::any_of(health.ollama_up, [](bool up) { return up; });
  health.llm_ok = lane || ollama || active_model_has_provider(state);
  if (!health.llm_ok)
    health.issues.push_back(fmt::format("No LLM available (llama-server:{}, Ollama ports all down)", port));
  for (size_t i = 0; i < kOllamaPorts.size(); ++i)
    if (!health.ollama_up[i])
      health.issues.push_back(fmt::format("Ollama port {} is not responding", kOllamaPorts[i]));
  health.check_ms = static_cast<uint64_t>(
      std::chrono::duration_cast<milliseconds>(clock.steady_now() - started).count());
  return health;
}

bool is_health_only_task(std::string_view name, std::string_view prompt) {
  const std::string n = text::ascii_lower(name);
  const std::string p = text::ascii_lower(prompt);
  return n == "health_check" || n.starts_with("heartbeat every ") ||
         n.find("health check") != std::string::npos ||
         p.find("quick system heartbeat check") != std::string::npos ||
         p.find("report health status") != std::string::npos;
}

std::vector<DueTask> due_scheduled_tasks(const json& listed, const server::DaemonState& state, int64_t after,
                                         int64_t now) {
  std::vector<DueTask> due;
  if (!listed.is_array()) return due;
  for (const auto& row : listed) {
    if (!row.is_object() || row.value("enabled", json()) != json(true)) continue;
    DueTask task;
    task.name = row.value("name", "");
    task.cron = row.value("cron_expression", "");
    if (task.cron.empty()) task.cron = row.value("schedule", "");
    task.prompt = row.value("task_prompt", "");
    if (task.prompt.empty()) task.prompt = row.value("prompt", "");
    if (task.name.empty() || task.cron.empty() || task.prompt.empty() || task.cron == "manual") continue;
    const auto spec = autonomy::parse_cron(task.cron);
    if (!spec) continue;
    const auto minute = autonomy::latest_due_minute(*spec, after, now);
    if (!minute) continue;
    if (auto ran = state.task_last_run.find(task.name);
        ran != state.task_last_run.end() && static_cast<int64_t>(ran->second) >= *minute)
      continue;
    if (std::ranges::any_of(due, [&](const DueTask& d) { return d.name == task.name; })) continue;
    task.minute = *minute;
    task.health_only = is_health_only_task(task.name, task.prompt);
    due.push_back(std::move(task));
  }
  return due;
}

std::vector<AgentHeartbeat> initial_heartbeats() {
  std::vector<AgentHeartbeat> table;
  for (const auto& [name, interval] :
       std::initializer_list<std::pair<const char*, uint64_t>>{{"sivo", 60},
                                                               {"operator", 300},
                                                               {"coder", 600},
                                                               {"planner", 0},
                                                               {"tester", 0},
                                                               {"reviewer", 0},
                                                               {"summarizer", 0}})
    table.push_back(AgentHeartbeat{.name = name, .interval_secs = interval});
  return table;
}

namespace {

// The owner's active goals reviewed (stalled ones cancelled, the rest reported) under the lock of
// the goals document, so a goal the person adds meanwhile is not lost. A missing or unreadable
// list, or one with nothing cancelled, is not written.
void review_owner_goals(server::AppState& state, int64_t now) {
  std::vector<std::string> lines;
  (void)db::update_setting_document(
      *state.database, state.auth.settings_locks, kOwnerAccountId, "goals", [&](json& list) -> Status {
        if (list.is_null()) return fail("no goals");
        auto goals = autonomy::parse_goal_list(list);
        if (!goals) return fail(goals.error().message);
        const autonomy::GoalReview review = autonomy::review_active_goals(*goals, now);
        lines = review.lines;
        if (review.cancelled == 0) return fail("nothing cancelled");
        json out = json::array();
        for (const auto& goal : *goals) out.push_back(autonomy::serialize_goal(goal));
        list = std::move(out);
        return {};
      });
  for (const auto& line : lines) log::out(line);
}

}  // namespace

boost::asio::awaitable<void> run_daemon_cycle(std::shared_ptr<server::AppState> state,
                                              server::TaskScope& scope, DaemonLoop& loop) {
  if (!state->database) co_return;
  const DaemonTiming timing = daemon_timing(env_of(*state));
  const int64_t now = now_secs(scope);
  state->daemon_state.write([&](server::DaemonState& daemon) {
    if (!daemon.running) return;
    daemon.last_check = static_cast<uint64_t>(now);
    server::save_daemon_state(*state->database, daemon);
  });
  // A run the queue finished is recorded whether or not the daemon still runs.
  settle_pending_jobs(*state, loop, now);
  auto awaiting_settle_milestones = settle_milestones(state, loop);
  co_await std::move(awaiting_settle_milestones);

  auto probe = [state] { return check_system_health(*state); };
  auto running_probe = server::run_blocking_work(*state, probe);
  const SystemHealth health = co_await std::move(running_probe);
  // Speaking first is the person's own setting, not the daemon's: it runs every cycle, also while
  // the daemon is switched off or no model answers.
  auto awaiting_proactive = run_proactive_step(state, scope, loop.activity, health.llm_ok);
  co_await std::move(awaiting_proactive);
  if (scope.cancelled()) co_return;
  if (!health.llm_ok) {
    log::out("[Autonomy] LLM unhealthy \xE2\x80\x94 skipping heartbeat cycle");
    co_return;
  }
  if (!daemon_running(*state)) {
    // The window of the scheduled tasks starts again when the daemon is switched back on.
    loop.tasks_checked_until = 0;
    co_return;
  }
  auto awaiting_keep_heartbeats = keep_heartbeats(state, scope, loop, timing);
  co_await std::move(awaiting_keep_heartbeats);
  loop.cycle_count += 1;
  if (scope.cancelled()) co_return;
  if (self_improvement_ticks_due(loop.cycle_count, loop.self_fix_tick_every)) {
    auto ticking = run_self_improvement_ticks(state);
    co_await std::move(ticking);
    if (scope.cancelled()) co_return;
  }

  if (daemon_running(*state) && !scope.cancelled()) {
    if (loop.tasks_checked_until == 0) loop.tasks_checked_until = now_secs(scope) - 60;
    const bool grace = within_background_grace(*state, now_secs(scope));
    auto awaiting_advance_projects = advance_projects(state, loop, grace);
    co_await std::move(awaiting_advance_projects);
    auto awaiting_fire_scheduled_tasks = fire_scheduled_tasks(state, scope, loop, health, grace);
    co_await std::move(awaiting_fire_scheduled_tasks);
  }
  if (scope.cancelled()) co_return;
  auto awaiting_review_memories = review_memories(state, scope);
  co_await std::move(awaiting_review_memories);
  if (scope.cancelled()) co_return;
  // Skills nobody used for long age, at most once per interval.
  const int64_t interval = env::clamped_int(env_of(*state), "SIVO_SKILL_LIFECYCLE_SECS", 21600, 1, 604800);
  auto aging = server::run_blocking_work(
      *state, [state, now = now_secs(scope), interval] { return db::age_skill_lifecycles(*state->database, now, interval); });
  if (const std::optional<db::SkillAging> aged = co_await std::move(aging); aged && (aged->stale || aged->archived))
    log::out(fmt::format("[SkillLifecycle] transitions: {} marked stale, {} archived", aged->stale, aged->archived));
  if (scope.cancelled()) co_return;
  auto reviewing = server::run_blocking_work(
      *state, [state, now = now_secs(scope)] { return review_owner_goals(*state, now); });
  co_await std::move(reviewing);
}

boost::asio::awaitable<void> run_autonomy_daemon(std::shared_ptr<server::AppState> state,
                                                 server::TaskScope& scope) {
  DaemonLoop loop;
  loop.self_fix_tick_every = self_fix_tick_every(env_of(*state));
  while (!scope.cancelled()) {
    const DaemonTiming timing = daemon_timing(env_of(*state));
    // The jitter spreads the cycles of several nodes; the sub-second part of the clock picks it.
    const auto nanos =
        std::chrono::duration_cast<std::chrono::nanoseconds>(scope.clock().system_now().time_since_epoch())
            .count() %
        1000000000;
    const milliseconds jitter = daemon_cycle_jitter(timing, nanos);
    const auto interval =
        daemon_cycle_interval(timing, state->presence.snapshot(), read_person_activity(*state), now_secs(scope));
    const bool go_on = co_await scope.sleep(interval + jitter);
    if (!go_on) co_return;
    try {
      auto awaiting_run_daemon_cycle = run_daemon_cycle(state, scope, loop);
      co_await std::move(awaiting_run_daemon_cycle);
    } catch (const std::exception& e) {
      log::err(fmt::format("[Autonomy] cycle failed: {}", e.what()));
    }
  }
}

}  // namespace sivo::background
