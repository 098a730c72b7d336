#include "operator/jobs/job_pump.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/json.h"
#include "core/log.h"
#include "core/pause_for.h"
#include "core/private_temp.h"
#include "core/redact.h"
#include "core/text.h"
#include "core/time.h"
#include "core/workspace_roots.h"
#include "db/stores/operator_events.h"
#include "db/stores/operator_workspace_filing.h"
#include "lanes/lane_runtime_state.h"
#include "operator/entry/operator_run.h"
#include "operator/jobs/finish_line.h"
#include "operator/jobs/follow_jobs.h"
#include "operator/jobs/job_artifacts.h"
#include "operator/jobs/job_status.h"
#include "operator/jobs/result_message.h"
#include "operator/jobs/run_conversation.h"
#include "operator/model/operator_state.h"
#include "operator/run/dispatch.h"
#include "operator/run/operator_inbox.h"
#include "operator/run/operator_services.h"
#include "operator/tools/tool_bus.h"
#include "server/app_state.h"
#include "server/auth/crypto_kit.h"
#include "server/blocking_work.h"
#include "server/notification_queue.h"
#include "server/task_runner.h"

namespace sivo::operator_ {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// How often an observed run's channel is drained and its stop conditions are read.
constexpr std::chrono::milliseconds kObservePoll{50};
// How often the run's stored events are read for the kernel's final event.
constexpr std::chrono::milliseconds kKernelLook{500};

// The keys every forwarded event carries: those the run left out take the run's own values.
void fill_run_keys(json& event, const ObservedRun& run) {
  if (!event.is_object()) return;
  if (run.job_id && !event.contains("job_id")) event["job_id"] = *run.job_id;
  for (const char* key : {"session_id", "operator_session_id", "task_id"})
    if (!event.contains(key)) event[key] = run.session_id;
  if (!event.contains("conversation_id")) event["conversation_id"] = run.conversation_id;
}

// Stores the events in the conversation and appends them to the job, in order.
asio::awaitable<void> forward_events(server::AppState& state, const ObservedRun& run,
                                     std::vector<json> events) {
  if (events.empty()) co_return;
  const int64_t now = state.auth.now_seconds();
  for (auto& event : events) {
    fill_run_keys(event, run);
    operator_state(state).progress.note(run.session_id, event, now);
  }
  if (run.conversation_id >= 1 && state.database) {
    auto store = [&state, &run, &events] {
      // Each event is filed into the run's workspace, which GET /api/workspaces lists.
      const db::OperatorEventSinks sinks = db::operator_event_sinks(*state.database, *state.auth.env);
      for (const auto& event : events) {
        Status saved =
            db::save_operator_event(*state.database, run.conversation_id, run.session_id, event, sinks);
        if (!saved && run.job_id)
          log::out(fmt::format("[Operator] Failed to persist queued job event for job {}: {}", *run.job_id,
                               saved.error().message));
      }
      return true;
    };
    co_await server::run_blocking_work(state, store);
  }
  if (run.watcher)
    for (const auto& event : events) co_await run.watcher->relay(event);
  if (!run.job_id) co_return;
  for (const auto& event : events) {
    std::string type = event.is_object() && event.value("type", json()).is_string()
                           ? event["type"].get<std::string>()
                           : std::string("op_event");
    append_job_event(state, *run.job_id, std::move(type), dump_json(event));
  }
}

OperatorResult timeout_outcome(std::optional<uint64_t> job_id, uint64_t limit_secs) {
  OperatorResult result;
  result.summary = fmt::format(
      "Operator build timed out. Recovery: Timeout -> HonestPartial: operator build job {} exceeded {}s",
      job_id.value_or(0), limit_secs);
  result.status = "timeout";
  return result;
}

// A spawned run's entry and its result. The entry lives here, so a run still going after its
// observer has returned keeps what its coroutine refers to.
struct RunEnding {
  std::shared_ptr<RunStarter> entry;
  std::mutex mutex;
  std::optional<OperatorResult> result;
  bool threw = false;
};

// The newest closing report of the build loop among the run's stored events; none before it sent one.
std::optional<OperatorResult> stored_build_loop_outcome(db::Database& db, const ObservedRun& run) {
  // The cheap question first: most looks come before any closing event is stored.
  Result<bool> closed = db::session_has_terminal_operator_event(db, run.conversation_id, run.session_id);
  if (!closed || !*closed) return std::nullopt;
  auto events = db::get_operator_events(db, run.conversation_id, run.session_id);
  if (!events || !events->is_array()) return std::nullopt;
  for (auto it = events->rbegin(); it != events->rend(); ++it) {
    const json& payload = it->is_object() && it->contains("payload") ? (*it)["payload"] : *it;
    if (std::optional<OperatorResult> outcome = build_loop_outcome_of(payload)) return outcome;
  }
  return std::nullopt;
}

bool live_record_cancelled(OperatorJobs& jobs, const std::string& session) {
  return jobs.live.read([&](const std::optional<OperatorRecord>& slot) {
    return slot && slot->session_id == session && text::ascii_iequals(slot->status, "cancelled");
  });
}

// A job another device handed this one names the device it came from in its events.
bool handed_from_another_device(const db::SwarmJob& job) {
  return std::ranges::any_of(job.events,
                             [](const db::SwarmEvent& e) { return e.event_type == "handoff_origin"; });
}

// The folder a handed job works in: a fresh one of its own among the runs of its account in the
// node's data folder. Nothing of the work is this process's, so the folder it was started in (its
// working folder) is never the build's; none (and a log line) when no folder can be made.
std::optional<std::string> handed_job_workspace(server::AppState& state, uint64_t job_id, int64_t account,
                                                std::string_view task) {
  const std::shared_ptr<OperatorServices> services = operator_services(state);
  const fs::path& data_dir = services->data_dir;
  std::string why = "the node has no data folder";
  if (!data_dir.empty()) {
    if (Result<fs::path> temp = ensure_private_temp_root(data_dir); !temp) {
      why = temp.error().message;
    } else {
      const fs::path runs = account_folders(account, services->environment(), data_dir).runs;
      if (Status made = create_private_folders(runs); !made) {
        why = made.error().message;
      } else if (Result<fs::path> folder = reserve_artifact_dir(runs, task); !folder) {
        why = folder.error().message;
      } else {
        return folder->string();
      }
    }
  }
  log::err(
      fmt::format("[Operator] job {} was handed over by another device and no folder of its own could be "
                  "made for it ({})",
                  job_id, why));
  return std::nullopt;
}

// The pump's capacity rule: runs that have ended are first marked so from their stored closings
// (a run that ended without settling its record would hold its slot until some route looked),
// then the live record and the open named sessions are counted against the limit.
asio::awaitable<bool> pump_at_capacity(std::shared_ptr<server::AppState> state, uint32_t limit) {
  auto following = server::run_blocking_work(*state, [state] {
    follow_operator_job(*state);
    return true;
  });
  (void)co_await std::move(following);
  co_return operator_jobs_at_capacity(operator_jobs(*state), limit);
}

// Runs the next queued job, when one can start; false when the pass is over.
asio::awaitable<bool> pump_one_job(std::shared_ptr<server::AppState> state) {
  OperatorJobs& jobs = operator_jobs(*state);
  boost::asio::awaitable<uint32_t> counting = operator_worker_slots(operator_services(*state));
  const uint32_t slots = co_await std::move(counting);
  auto measuring = pump_at_capacity(state, slots);
  const bool full = co_await std::move(measuring);
  const std::optional<uint64_t> next = full ? std::nullopt : next_queued_operator_job(*state);
  if (!next) co_return false;
  const std::optional<db::SwarmJob> job = find_job(*state, *next);
  if (!job) co_return true;
  const std::string session = server::auth::uuid_v4();
  const int64_t account = operator_job_account(*job);
  // What the job's own records, notices and closing line (a model request) hold of its request: a
  // provider key it names taken out. The run is handed the request as given and keeps that key
  // for the provider route alone.
  const std::string words = request_without_provider_key(job->prompt);

  // The claim comes before anything is made for the run, so a held record leaves nothing behind.
  OperatorRecord record{.job_id = *next,
                        .session_id = session,
                        .task = words,
                        .status = "running",
                        .outcome = std::nullopt,
                        .conversation_id = 0,
                        .replaceable = false,
                        .account_id = account};
  if (std::optional<std::string> holder =
          claim_operator_record(operator_jobs(*state), operator_runs(*state), record, false)) {
    log::out(fmt::format("[Operator] job {} stays queued: run {} still holds the operator record", *next,
                         *holder));
    change_job(*state, *next, [](db::SwarmJob& held) { held.status = "queued"; });
    co_return false;
  }
  auto make_conversation = [&] {
    return create_operator_run_conversation(*state, account, words, session, "operator_job", *next);
  };
  const int64_t conversation = co_await server::run_blocking_work(*state, make_conversation);
  jobs.live.write([&](std::optional<OperatorRecord>& slot) {
    if (slot && slot->session_id == session) slot->conversation_id = conversation;
  });

  const json started = {{"type", "op_run_started"},
                        {"session_id", session},
                        {"operator_session_id", session},
                        {"task_id", session},
                        {"conversation_id", conversation},
                        {"job_id", *next},
                        {"title", redact::mask_secrets_in_text(words)},
                        {"summary", "Starting real operator build"}};
  change_job(*state, *next, [&](db::SwarmJob& held) {
    held.status = "running";
    held.current_step = 0;
    held.events.push_back(db::SwarmEvent{"operator", "start", dump_json(started), held.created_at});
  });
  std::optional<std::string> model;
  for (const auto& event : job->events) {
    Result<json> data = parse_json(event.data);
    if (data && data->is_object() && data->value("model", json()).is_string() &&
        !data->at("model").get<std::string>().empty()) {
      model = data->at("model").get<std::string>();
      break;
    }
  }
  std::optional<std::string> project_dir;
  if (handed_from_another_device(*job)) {
    auto reserve = [&state, id = *next, account, task = job->prompt] {
      return handed_job_workspace(*state, id, account, task);
    };
    project_dir = co_await server::run_blocking_work(*state, std::move(reserve));
  }
  const uint64_t limit = operator_run_timeout_secs(operator_env(*state));
  ObservedRun run{.account_id = account,
                  .from_message = operator_job_from_message(*job),
                  .task = job->prompt,
                  .session_id = session,
                  .conversation_id = conversation,
                  .job_id = *next,
                  .model = model,
                  .project_dir = project_dir,
                  .time_limit = std::chrono::seconds(limit),
                  .cancel = std::make_shared<CancelToken>()};
  // Named before it is awaited: g++ 12 destroys the temporaries of a co_await expression twice.
  asio::awaitable<ObservedOutcome> observing = run_observed_operator(*state, run);
  ObservedOutcome observed = co_await std::move(observing);
  OperatorResult outcome =
      observed.end == ObservedEnd::timed_out ? timeout_outcome(*next, limit) : observed.result;
  // A cancel of the live record has closed the run everywhere already: its outcome is the cancel's.
  const bool cancelled = live_record_cancelled(operator_jobs(*state), session);
  if (cancelled)
    outcome = OperatorResult{.summary = "",
                             .files_changed = {},
                             .iterations = outcome.iterations,
                             .status = "cancelled",
                             .verdict = std::nullopt};
  if (!cancelled) {
    auto report = [&] { return job_final_report(*operator_services(*state), outcome, account, words); };
    const std::optional<json> final_report = co_await server::run_blocking_work(*state, report);
    auto composing = compose_operator_finish_line(node_finish_line_ask(*state, observed.verdict_due),
                                                  promote_verified_code_task(outcome), {}, words);
    std::string line = co_await std::move(composing);
    auto close = [&] {
      ClosingExtras filed;
      filed.sinks = db::operator_event_sinks(*state->database, *state->auth.env);
      filed.on_finished = db::workspace_finish_hook(*state->database, *state->auth.env);
      return emit_operator_result(*state->database, conversation, session, outcome, "operator_job", *next,
                                  final_report, line, filed);
    };
    if (state->database) co_await server::run_blocking_work(*state, close);
    auto snapshot = [&] {
      return snapshot_job_artifacts(node_artifact_places(*state), *next, outcome.files_changed);
    };
    const std::vector<std::string> artifacts = co_await server::run_blocking_work(*state, snapshot);
    collect_operator_job_result(*state, *next, outcome, artifacts, final_report);
    server::push_notification(*state, account, "job_finished",
                              line.empty() ? "Finished: " + text::utf8_prefix_chars(words, 120) : line);
  }
  jobs.live.write([&](std::optional<OperatorRecord>& slot) {
    if (!slot || slot->session_id != session) return;
    slot->status = terminal_status_or_error(outcome.status);
    slot->outcome = outcome;
  });
  co_return true;
}

}  // namespace

bool operator_jobs_at_capacity(OperatorJobs& jobs, uint32_t limit) {
  size_t live = jobs.live.read([](const std::optional<OperatorRecord>& slot) {
    return slot && !is_terminal_run_status(slot->status) ? 1u : 0u;
  });
  live += jobs.book.read([](const SessionBook& book) {
    size_t active = 0;
    for (const auto& [id, entry] : book.sessions)
      if (!is_terminal_run_status(entry.status)) ++active;
    return active;
  });
  return live >= limit;
}

void kick_operator_job_pump(server::AppState& state) {
  OperatorJobs& jobs = operator_jobs(state);
  if (jobs.pump_running.exchange(true)) return;
  const std::function<bool(server::BackgroundTask)> start = state.start_task.snapshot();
  // Each pass is a task of its own on the node's runner: a panic is reported under its name and
  // the node's stop cancels it.
  const uint64_t pass = jobs.pump_passes.fetch_add(1) + 1;
  server::BackgroundTask task{"pump_operator_jobs#" + std::to_string(pass), kOwnerAccountId,
                              server::TaskStage::after_listening,
                              [](std::shared_ptr<server::AppState> held, server::TaskScope& scope) {
                                return pump_operator_jobs(std::move(held), scope);
                              }};
  if (!start || !start(std::move(task))) jobs.pump_running.store(false);
}

asio::awaitable<void> pump_operator_jobs(std::shared_ptr<server::AppState> state, server::TaskScope& scope) {
  OperatorJobs& jobs = operator_jobs(*state);
  while (!scope.cancelled()) {
    if (co_await pump_one_job(state)) continue;
    // Clear first, then look again: a job queued in between is never left without a pump.
    jobs.pump_running.store(false);
    boost::asio::awaitable<uint32_t> counting = operator_worker_slots(operator_services(*state));
    const uint32_t limit = co_await std::move(counting);
    auto measuring = pump_at_capacity(state, limit);
    const bool full = co_await std::move(measuring);
    if (!full && next_queued_operator_job(*state)) {
      const bool held = operator_jobs(*state).live.read([](const std::optional<OperatorRecord>& slot) {
        return slot && !is_terminal_run_status(slot->status);
      });
      if (!held) kick_operator_job_pump(*state);
    }
    co_return;
  }
  jobs.pump_running.store(false);
}

asio::awaitable<void> RunWatcher::relay(const json&) { co_return; }
asio::awaitable<void> RunWatcher::between_polls() { co_return; }

asio::awaitable<ObservedOutcome> run_observed_operator(server::AppState& state, ObservedRun run) {
  std::shared_ptr<OperatorServices> services = operator_services(state);
  auto events = std::make_shared<RunEventSender>();
  OperatorRunRequest request;
  request.account_id = run.account_id;
  request.origin = run.from_message                   ? RunOrigin::message
                   : run.account_id == kOwnerAccountId ? RunOrigin::owner
                                                       : RunOrigin::account;
  if (run.conversation_id >= 1) request.conversation_id = run.conversation_id;
  request.request = run.task;
  request.model_override = run.model;
  request.gpu_preference = run.gpu;
  request.operator_tab_id = operator_tab_number(run.tab_id);
  request.project_dir = run.project_dir;
  request.events = events;
  request.session_id = run.session_id;
  request.llama_port = state.lanes ? state.lanes->ports.operator_lane : 0;
  request.server_port = state.port;

  auto ending = std::make_shared<RunEnding>();
  ending->entry = services->starter;
  if (!ending->entry) ending->entry = std::make_shared<EntryRunStarter>();
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  asio::awaitable<OperatorResult> running = ending->entry->start_run(state, std::move(request));
  asio::co_spawn(executor, std::move(running), [ending](std::exception_ptr error, OperatorResult result) {
    std::lock_guard lock(ending->mutex);
    if (error) {
      result = OperatorResult{};
      result.status = "error";
      result.summary = "The operator run stopped on an unexpected error.";
      ending->threw = true;
    }
    ending->result = std::move(result);
  });

  const sivo::Clock& node_clock = *state.auth.clock;
  const auto deadline = run.time_limit.count() > 0 && run.time_limit < std::chrono::hours(24 * 365 * 100)
                            ? std::optional(node_clock.steady_now() + run.time_limit)
                            : std::nullopt;
  std::optional<ObservedEnd> stopped;
  std::optional<Clock::time_point> stop_wait_until;
  // Once the kernel has sent its final event, the rest of the run (verification, repairs, page
  // check, answer) has the finalize grace; a finalize that does not end within it leaves the
  // kernel's result standing.
  const auto grace = std::chrono::seconds(operator_finalize_grace_secs(operator_env(state)));
  std::optional<OperatorResult> kernel_result;
  std::optional<Clock::time_point> kernel_final_at;
  std::optional<std::chrono::steady_clock::time_point> verdict_due;
  const std::string job_name = run.job_id ? std::to_string(*run.job_id) : run.session_id;
  Clock::time_point next_kernel_look = node_clock.steady_now();
  const auto forward = [&]() -> asio::awaitable<void> {
    co_await forward_events(state, run, events->drain());
  };
  while (true) {
    co_await forward();
    // A run whose verdict is owed by a time (its total limit counts from the ask) is not waited
    // for past it, whatever of its finalize is left.
    if (!verdict_due) verdict_due = operator_run_verdict_due(operator_runs(state), run.session_id);
    std::optional<OperatorResult> result;
    bool threw = false;
    {
      std::lock_guard lock(ending->mutex);
      result = ending->result;
      threw = ending->threw;
    }
    if (result) {
      co_await forward();
      // The ended run's own messages are never delivered now, and stale ones go with them.
      if (state.database) {
        auto prune = [&state, session = run.session_id] {
          return prune_operator_inbox(*state.database, state.auth.settings_locks, session,
                                      static_cast<uint64_t>(state.auth.now_millis()));
        };
        (void)co_await server::run_blocking_work(state, prune);
      }
      co_return ObservedOutcome{stopped.value_or(ObservedEnd::result), std::move(*result), verdict_due, threw};
    }
    if (!stopped && run.watcher) {
      asio::awaitable<void> polled = run.watcher->between_polls();
      co_await std::move(polled);
    }
    if (!stopped) {
      // A cancel fires the run's token, or marks the live record it holds cancelled.
      if ((run.cancel && run.cancel->is_cancelled()) ||
          live_record_cancelled(operator_jobs(state), run.session_id))
        stopped = ObservedEnd::cancelled;
      if (deadline && node_clock.steady_now() >= *deadline) stopped = ObservedEnd::timed_out;
      if (stopped) {
        raise_operator_job_cancel_flag(operator_runs(state), run.session_id,
                                       stopped == ObservedEnd::timed_out);
        stop_wait_until =
            node_clock.steady_now() + std::chrono::seconds(operator_stop_wait_secs(operator_env(state)));
      }
    }
    // The kernel stores its final event with the run's session itself: the stored events are read
    // for it now and then (the live record is left as it is, for its holder to close).
    if (!stopped && !kernel_final_at && run.conversation_id >= 1 && state.database &&
        node_clock.steady_now() >= next_kernel_look) {
      next_kernel_look = node_clock.steady_now() + kKernelLook;
      auto look = [&state, &run] { return stored_build_loop_outcome(*state.database, run); };
      std::optional<OperatorResult> seen = co_await server::run_blocking_work(state, look);
      if (seen) {
        log::out(fmt::format(
            "[Operator] job {} has a terminal from the kernel; waiting up to {}s for the finalize "
            "(verification, repairs, page check, answer)",
            job_name, grace.count()));
        kernel_final_at = node_clock.steady_now();
        kernel_result = std::move(seen);
      }
    }
    if (!stopped && kernel_final_at &&
        (node_clock.steady_now() - *kernel_final_at >= grace ||
         (verdict_due && node_clock.steady_now() >= *verdict_due))) {
      log::out(fmt::format(
          "[Operator] job {}: the finalize did not answer in time; keeping the kernel's result", job_name));
      // The run is stopped; what it still does is no longer waited for.
      raise_operator_job_cancel_flag(operator_runs(state), run.session_id);
      co_await forward();
      co_return ObservedOutcome{ObservedEnd::result, std::move(*kernel_result), verdict_due};
    }
    if (stopped && node_clock.steady_now() >= *stop_wait_until) {
      log::err("[Operator] run " + run.session_id +
               " did not stop in time; its outcome is recorded without it");
      co_return ObservedOutcome{
          *stopped, OperatorResult{.summary = "",
                                   .files_changed = {},
                                   .iterations = 0,
                                   .status = *stopped == ObservedEnd::cancelled ? "cancelled" : "timeout",
                                   .verdict = std::nullopt}};
    }
    co_await pause_for(kObservePoll);
  }
}

}  // namespace sivo::operator_
