// The autonomy daemon: one long-lived task that wakes every cycle (SIVO_DAEMON_CYCLE_MS, stretched
// to a reported poll interval while the person is away, plus up to SIVO_DAEMON_JITTER_MS) and,
// while the device owner has switched it on and a model answers, keeps
// the agents' heartbeats, works the owner's long-horizon projects (retires missions that are
// themselves milestone prompts, ticks the active project, queues the next milestone of a driven
// project as an operator job while the user is idle and the operator free, and when that job ends
// records the attempt and lets the phase evaluator judge the phase), fires the owner's scheduled
// tasks and runs the daily memory review. A
// scheduled task that asks only for a health check is answered by the daemon's own check; any
// other becomes an operator job on the job queue: the cycle never waits for a run, the operator
// reads busy until the job ends, and the run is recorded (count, last run, the companion's reward
// for a finished one) by the first cycle that sees its job ended.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "autonomy/projects.h"
#include "background/person_activity.h"
#include "background/proactive_step.h"
#include "core/env.h"
#include "db/stores/shared_records.h"
#include "server/daemon_state.h"
#include "server/presence.h"
#include "server/task_runner.h"

namespace sivo::background {

struct DaemonTiming {
  std::chrono::milliseconds cycle;
  std::chrono::milliseconds jitter;             // the most a cycle's sleep grows by
  std::chrono::milliseconds heartbeat_stagger;  // one step of an agent's stagger (0 to 9 steps)
};
// SIVO_DAEMON_CYCLE_MS (60000, 50..3600000), SIVO_DAEMON_JITTER_MS (10000, 0..600000),
// SIVO_HEARTBEAT_STAGGER_MS (1000, 0..60000).
DaemonTiming daemon_timing(const Env& env);

// The jitter a cycle's sleep grows by, from the sub-second part of the clock (`nanos`, 0 to
// 999999999): whole seconds, 0 up to the jitter setting's seconds (0 to 10 by default); a setting
// under one second gives that many milliseconds at most.
std::chrono::milliseconds daemon_cycle_jitter(const DaemonTiming& timing, int64_t nanos);

// The sleep before a cycle, jitter aside: the cycle setting; while a device has reported its
// interaction policy and the person has been away for 300 s or more, the policy's background poll
// interval (held to 60..3600 s) in its proportion to 60 s, so an idle phone is woken less often.
std::chrono::milliseconds daemon_cycle_interval(const DaemonTiming& timing,
                                                const server::PhonePresenceState& reported,
                                                const PersonActivity& activity, int64_t now_s);

// A TCP connection to 127.0.0.1:port accepted within 250 ms (blocking).
bool loopback_port_accepts(uint16_t port);

// What one cycle learnt of the device's models.
struct SystemHealth {
  bool llm_ok = false;
  bool disk_ok = true;
  std::array<bool, 4> ollama_up{};  // ports 11434 to 11437
  std::vector<std::string> issues;
  uint64_t check_ms = 0;
};
// A model answers when the main lane answers its health probe, a local Ollama port accepts, or
// the device's `active_model` names an enabled remote provider ("provider/model" or
// "provider:model"). Blocking.
SystemHealth check_system_health(server::AppState& state);

// Whether a scheduled task asks only for a health check (by its name or its prompt).
bool is_health_only_task(std::string_view name, std::string_view prompt);

// A task the cycle fires now.
struct DueTask {
  std::string name;
  std::string cron;
  std::string prompt;
  bool health_only = false;
  int64_t minute = 0;  // the start of the minute it fires for
};
// The listed tasks (the view of list_scheduled_tasks) due in the window (after, now]: enabled,
// named, with a prompt and a valid cron text matching a minute of the window that the task has
// not already run in (its `task_last_run`).
std::vector<DueTask> due_scheduled_tasks(const nlohmann::json& listed, const server::DaemonState& state,
                                         int64_t after, int64_t now);

// What a scheduled task's operator job came to once it left the queue. A run that ran out of its
// time (its result says "timeout") is a time-out; any other run that ended, a failed one too, is
// completed, and only a completed run earns the companion its reward. A cancelled, interrupted or
// vanished job is neither.
struct EndedScheduledRun {
  bool timed_out = false;
  bool completed = false;
};
EndedScheduledRun ended_scheduled_run(const std::optional<db::SwarmJob>& job);

// One agent's heartbeat record (kept in the task, not stored).
struct AgentHeartbeat {
  std::string name;
  uint64_t interval_secs = 0;
  uint64_t last_run = 0;
  std::optional<std::string> last_status;  // "succeeded", "skipped" (no model call made) or "failed"
  uint64_t last_duration_ms = 0;
  uint32_t runs = 0;
  uint32_t consecutive_failures = 0;
};
std::vector<AgentHeartbeat> initial_heartbeats();

// The daemon's own state between cycles.
struct DaemonLoop {
  std::vector<AgentHeartbeat> heartbeats = initial_heartbeats();
  uint64_t cycle_count = 0;
  uint64_t self_fix_tick_every = 10;  // the running cycles between two self-improvement ticks
  int64_t tasks_checked_until = 0;               // the end of the last window of the scheduled tasks
  std::map<uint64_t, std::string> pending_jobs;  // operator job id -> scheduled task name
  std::map<uint64_t, autonomy::MilestoneAttempt> pending_milestones;  // operator job id -> its milestone
  std::map<std::string, DueTask> deferred;       // tasks that waited for a busy operator
  ActivityTrack activity;                        // the user's activity as the proactive step follows it
};

// Records the scheduled runs whose operator jobs have ended (each run's count and last time), and
// gives the companion its reward and badges for each that finished: a cycle's first step.
void settle_pending_jobs(server::AppState& state, DaemonLoop& loop, int64_t now);

// One cycle (public so tests drive cycles one at a time).
boost::asio::awaitable<void> run_daemon_cycle(std::shared_ptr<server::AppState> state,
                                              server::TaskScope& scope, DaemonLoop& loop);

// The task body; ends when the node stops.
boost::asio::awaitable<void> run_autonomy_daemon(std::shared_ptr<server::AppState> state,
                                                 server::TaskScope& scope);

}  // namespace sivo::background
