#include "operator/jobs/named_sessions.h"

#include <fmt/format.h>

#include "core/json.h"
#include "core/log.h"
#include "core/private_temp.h"
#include "core/redact.h"
#include "core/text.h"
#include "db/stores/operator_events.h"
#include "db/stores/operator_resume_states.h"
#include "operator/jobs/finish_line.h"
#include "operator/jobs/follow_jobs.h"
#include "operator/jobs/job_artifacts.h"
#include "operator/jobs/job_pump.h"
#include "operator/jobs/job_status.h"
#include "operator/jobs/operator_jobs.h"
#include "operator/jobs/result_message.h"
#include "operator/jobs/run_conversation.h"
#include "operator/jobs/task_enrichment.h"
#include "operator/pipeline_steps/worktree_isolation.h"
#include "operator/run/operator_services.h"
#include "operator/run/task_hash.h"
#include "server/app_state.h"
#include "server/auth/crypto_kit.h"
#include "server/blocking_work.h"
#include "server/serve_steps.h"
#include "server/task_runner.h"

namespace sivo::operator_ {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

constexpr std::string_view kSource = "api_operator_session";
// The closing result of a session whose run failed as a task (it threw).
constexpr std::string_view kGuardSource = "api_operator_session_worker_guard";

asio::awaitable<uint32_t> session_limit(std::shared_ptr<OperatorServices> services) {
  boost::asio::awaitable<uint32_t> counting = operator_worker_slots(std::move(services));
  const uint32_t slots = co_await std::move(counting);
  co_return std::clamp<uint32_t>(slots, 1, 3);
}

OperatorResult plain_result(std::string status, uint32_t iterations = 0, std::string summary = {}) {
  OperatorResult result;
  result.summary = std::move(summary);
  result.status = std::move(status);
  result.iterations = iterations;
  return result;
}

// Gives the entry the result when it still carries this task id and has not ended.
void settle_operator_session_entry(OperatorJobs& jobs, const std::string& session_id,
                                   const std::string& task_id, const OperatorResult& result) {
  jobs.book.write([&](SessionBook& book) {
    auto it = book.sessions.find(session_id);
    if (it == book.sessions.end() || it->second.task_id != task_id ||
        is_terminal_run_status(it->second.status))
      return;
    it->second.status = result.status;
    it->second.result = result;
    it->second.worker_closing = false;
  });
}

// Marks (or clears) the entry of the session's task as closed by its own worker.
void mark_worker_closing(OperatorJobs& jobs, const std::string& session_id, const std::string& task_id,
                         bool closing) {
  jobs.book.write([&](SessionBook& book) {
    auto it = book.sessions.find(session_id);
    if (it != book.sessions.end() && it->second.task_id == task_id) it->second.worker_closing = closing;
  });
}

// While it lives, the entry is the worker's to close; a worker that ends before it settles the
// entry (its coroutine unwound or destroyed) hands it back to the follow of stored closings.
struct WorkerClosing {
  OperatorJobs& jobs;
  std::string session_id;
  std::string task_id;
  WorkerClosing(OperatorJobs& held, std::string session, std::string task)
      : jobs(held), session_id(std::move(session)), task_id(std::move(task)) {
    mark_worker_closing(jobs, session_id, task_id, true);
  }
  WorkerClosing(const WorkerClosing&) = delete;
  WorkerClosing& operator=(const WorkerClosing&) = delete;
  ~WorkerClosing() { mark_worker_closing(jobs, session_id, task_id, false); }
};

void release_operator_cancel_token(OperatorJobs& jobs, const std::string& session_id,
                                   const std::string& task_id) {
  jobs.book.write([&](SessionBook& book) {
    auto it = book.cancel_tokens.find(session_id);
    if (it != book.cancel_tokens.end() && it->second.task_id == task_id) book.cancel_tokens.erase(it);
  });
}

// True when the session's closing "op_run_finished" is stored already.
bool closing_result_stored(db::Database* database, int64_t conversation_id, const std::string& session_id) {
  if (!database || conversation_id < 1) return false;
  Result<json> events = db::get_operator_events(*database, conversation_id, session_id);
  if (!events) return false;
  for (const auto& e : *events) {
    const json& payload = e.contains("payload") ? e["payload"] : e;
    if (e.value("event_type", std::string()) == "op_run_finished" && payload.is_object() &&
        payload.value("finalized", false))
      return true;
  }
  return false;
}

struct Worker {
  std::string session_id;
  std::string task_id;
  std::string task;
  std::optional<std::string> model;
  std::optional<std::string> gpu;
  std::optional<std::string> project_dir;
  std::shared_ptr<CancelToken> token;
  int64_t conversation_id = 0;
  uint64_t job_id = 0;
  int64_t account_id = kOwnerAccountId;
};

// The session's closing events in its conversation: the result with the closing message composed
// from it and the task.
asio::awaitable<void> store_session_closing(DecisionAsk ask, std::shared_ptr<db::Database> database,
                                            const std::atomic<http::BlockingPool*>& pool, const Worker& worker,
                                            const OperatorResult& result,
                                            const std::optional<nlohmann::json>& final_report) {
  if (!database) co_return;
  auto composing = compose_operator_finish_line(std::move(ask), promote_verified_code_task(result), {}, worker.task);
  std::string line = co_await std::move(composing);
  auto close = [&] {
    return emit_operator_result(*database, worker.conversation_id, worker.task_id, result, kSource,
                                worker.job_id, final_report, line);
  };
  co_await server::run_blocking_work(pool, close);
}

asio::awaitable<void> run_session_worker(std::shared_ptr<server::AppState> held, Worker worker) {
  server::AppState& state = *held;
  const uint64_t valve = operator_session_max_secs(operator_env(state));
  log::out(fmt::format("[OperatorSession {}] run_operator (model={}) for: {}", worker.session_id,
                       worker.model ? std::string(text::trim(*worker.model)) : std::string("default"),
                       // Masked before it is cut, so no part of a typed key reaches the log.
                       text::utf8_prefix_chars(redact::mask_secrets_in_text(worker.task), 50)));
  ObservedRun run{.account_id = worker.account_id,
                  .task = worker.task,
                  .session_id = worker.task_id,
                  .conversation_id = worker.conversation_id,
                  .job_id = worker.job_id,
                  .model = worker.model,
                  .gpu = worker.gpu,
                  .project_dir = worker.project_dir,
                  .time_limit = std::chrono::seconds(valve),
                  .cancel = worker.token};
  // Named before it is awaited: g++ 12 destroys the temporaries of a co_await expression twice.
  boost::asio::awaitable<ObservedOutcome> observing = run_observed_operator(state, run);
  ObservedOutcome observed = co_await std::move(observing);
  // From here the entry is the worker's to close, before its job reads ended below.
  const WorkerClosing closing(operator_jobs(state), worker.session_id, worker.task_id);
  if (observed.end == ObservedEnd::result && observed.threw) {
    // A run that failed as a task has no result of its own: the session ends "error" at once,
    // settled first, then its closing result stored by the guard and its job closed.
    log::out("[OperatorSession] worker Panicked: session finishes as error");
    const OperatorResult failed = plain_result("error");
    settle_operator_session_entry(operator_jobs(state), worker.session_id, worker.task_id, failed);
    if (state.database) {
      auto close = [&] {
        return emit_operator_result(*state.database, worker.conversation_id, worker.task_id, failed, kGuardSource,
                                    worker.job_id);
      };
      co_await server::run_blocking_work(state, close);
    }
    wait_operator_job_result(state, "", "error", worker.job_id);
    release_operator_cancel_token(operator_jobs(state), worker.session_id, worker.task_id);
    log::err(fmt::format("[OperatorSession {}] worker Panicked; terminalized task {} as error", worker.session_id,
                         worker.task_id));
    kick_operator_job_pump(state);
    co_return;
  }
  OperatorResult result;
  std::optional<nlohmann::json> final_report;
  bool store_closing = true;
  switch (observed.end) {
    case ObservedEnd::result: {
      result = promote_verified_code_task(observed.result);
      // A short run that named no file still shows the newest page its worktrees hold.
      auto fallback = [&] {
        const std::filesystem::path data_dir = operator_services(state)->data_dir;
        if (Result<std::filesystem::path> temp = ensure_private_temp_root(data_dir))
          fill_fallback_changed_file(result, pipeline_steps::operator_code_worktrees_dir(*temp));
        return true;
      };
      (void)co_await server::run_blocking_work(state, fallback);
      auto report = [&] {
        return job_final_report(*operator_services(state), result, worker.account_id, worker.task);
      };
      final_report = co_await server::run_blocking_work(state, report);
      {
        auto snapshot = [&] {
          return snapshot_job_artifacts(node_artifact_places(state), worker.job_id, result.files_changed);
        };
        const std::vector<std::string> artifacts = co_await server::run_blocking_work(state, snapshot);
        // The closing events come first, then the job's own closing record.
        auto storing = store_session_closing(node_finish_line_ask(state), state.database,
                                             server::blocking_pool_of(state), worker, result, final_report);
        co_await std::move(storing);
        store_closing = false;
        collect_operator_job_result(state, worker.job_id, result, artifacts, final_report);
      }
      // With the librarian on, a filing pass takes up what the run kept for its account; the
      // worker does not wait for it.
      if (server::librarian_enabled(operator_env(state)))
        if (const std::shared_ptr<OperatorServices> services = operator_services(state); services->stores)
          services->stores->ask_memory_filing(services->node, worker.account_id);
      break;
    }
    case ObservedEnd::cancelled: {
      auto count = [&] { return latest_operator_iteration(state, worker.conversation_id, worker.task_id); };
      const uint32_t iterations = co_await server::run_blocking_work(state, count);
      wait_operator_job_result(state, "", "cancelled", worker.job_id);
      result = plain_result("cancelled", iterations);
      auto stored = [&] {
        return closing_result_stored(state.database.get(), worker.conversation_id, worker.task_id);
      };
      store_closing = !co_await server::run_blocking_work(state, stored);
      break;
    }
    case ObservedEnd::timed_out:
      log::out(fmt::format("[OperatorSession {}] exceeded the {}s safety valve; interrupted to free the lane",
                           worker.session_id, valve));
      wait_operator_job_result(state, "", "interrupted", worker.job_id);
      result = plain_result("interrupted");
      break;
  }
  // The run's own result settles the entry: a status asked for while the closing is stored must
  // not take the closing line, which the stored event carries as its summary, for the result.
  if (store_closing) {
    auto storing = store_session_closing(node_finish_line_ask(state), state.database,
                                             server::blocking_pool_of(state), worker, result, final_report);
    co_await std::move(storing);
  }
  settle_operator_session_entry(operator_jobs(state), worker.session_id, worker.task_id, result);
  release_operator_cancel_token(operator_jobs(state), worker.session_id, worker.task_id);
  kick_operator_job_pump(state);
}

json start_cancelled_body(const std::string& session_id, const std::string& task_id, std::string error) {
  return json{{"code", "operator_session_start_cancelled"},
              {"error", std::move(error)},
              {"ok", false},
              {"session_id", session_id},
              {"status", "cancelled"},
              {"task_id", task_id}};
}

}  // namespace

uint32_t latest_operator_iteration(RunConversationRows rows, int64_t conversation_id,
                                   const std::string& session_id) {
  if (conversation_id < 1 || text::trim(session_id).empty() || !rows.database) return 0;
  Result<json> events = db::get_operator_events(*rows.database, conversation_id, session_id);
  if (!events) return 0;
  uint64_t highest = 0;
  for (const auto& e : *events) {
    const json& payload = e.contains("payload") && e["payload"].is_object() ? e["payload"] : e;
    const json* value = nullptr;
    if (payload.contains("iteration"))
      value = &payload["iteration"];
    else if (e.contains("iteration"))
      value = &e["iteration"];
    if (value && value->is_number_unsigned()) highest = std::max(highest, value->get<uint64_t>());
  }
  return static_cast<uint32_t>(std::min<uint64_t>(highest, UINT32_MAX));
}

asio::awaitable<SessionAnswer> start_named_operator_session(server::AppState& state,
                                                            NamedSessionStart start) {
  // Runs whose closing events are stored no longer count against the slots.
  auto follow = [&state] {
    follow_operator_job(state);
    return true;
  };
  co_await server::run_blocking_work(state, follow);
  OperatorJobs& jobs = operator_jobs(state);
  const std::string task_id = server::auth::uuid_v4();
  auto token = std::make_shared<CancelToken>();
  boost::asio::awaitable<uint32_t> limiting = session_limit(operator_services(state));
  const uint32_t limit = co_await std::move(limiting);
  std::optional<SessionAnswer> refused =
      jobs.book.write([&](SessionBook& book) -> std::optional<SessionAnswer> {
        // A session whose worker is closing has ended its run (its job already reads ended, and
        // a client may start the next at once); storing its closing line takes no slot.
        const auto running = [](const OperatorSessionEntry& entry) {
          return !is_terminal_run_status(entry.status) && !entry.worker_closing;
        };
        auto it = book.sessions.find(start.session_id);
        if (it != book.sessions.end() && running(it->second)) {
          if (it->second.account_id != start.account_id)
            return SessionAnswer{409, json{{"code", "operator_session_active"},
                                           {"error", "that operator session_id is already active"},
                                           {"ok", false},
                                           {"session_id", start.session_id}}};
          return SessionAnswer{409, json{{"code", "operator_session_active"},
                                         {"error", "that operator session_id is already active"},
                                         {"ok", false},
                                         {"session_id", start.session_id},
                                         {"status", canonical_job_status(it->second.status)},
                                         {"task_id", it->second.task_id}}};
        }
        uint32_t active = 0;
        for (const auto& [id, entry] : book.sessions)
          if (running(entry)) ++active;
        if (active >= limit)
          return SessionAnswer{
              429, json{{"code", "operator_session_capacity"},
                        {"error", fmt::format("too many concurrent operator sessions (max {})", limit)},
                        {"limit", limit},
                        {"ok", false},
                        {"session_id", start.session_id},
                        {"sessions_active", active},
                        {"status", "rejected"}}};
        book.sessions[start.session_id] = OperatorSessionEntry{.job_id = std::nullopt,
                                                               .task_id = task_id,
                                                               .task = start.task,
                                                               .status = "queued",
                                                               .result = std::nullopt,
                                                               .conversation_id = 0,
                                                               .is_background = false,
                                                               .account_id = start.account_id};
        book.cancel_tokens[start.session_id] = SessionCancelToken{task_id, token};
        return std::nullopt;
      });
  if (refused) co_return *refused;

  const auto still_ours = [&](const SessionBook& book) {
    auto it = book.sessions.find(start.session_id);
    return it != book.sessions.end() && it->second.task_id == task_id &&
           !is_terminal_run_status(it->second.status);
  };
  if (!jobs.book.read(still_ours)) {
    release_operator_cancel_token(jobs, start.session_id, task_id);
    co_return SessionAnswer{409,
                            start_cancelled_body(start.session_id, task_id,
                                                 "the operator session was cancelled while it was starting")};
  }
  const uint64_t job_id =
      launch_operator_job(state, start.task, "operator", "running", start.model, start.account_id);
  auto make = [&] {
    if (start.conversation_id)
      return record_observable_run_start(state, *start.conversation_id, start.task, task_id,
                                         "api_operator_session_shared", job_id);
    return create_operator_run_conversation(state, start.account_id, start.task, task_id, kSource, job_id);
  };
  const int64_t conversation = co_await server::run_blocking_work(state, make);

  const bool started = jobs.book.write([&](SessionBook& book) {
    auto token_it = book.cancel_tokens.find(start.session_id);
    if (token_it == book.cancel_tokens.end() || token_it->second.task_id != task_id || !still_ours(book))
      return false;
    OperatorSessionEntry& entry = book.sessions[start.session_id];
    entry.job_id = static_cast<int64_t>(job_id);
    entry.conversation_id = conversation;
    entry.status = "running";
    return true;
  });
  if (!started) {
    log::out("[OperatorSession " + start.session_id + "] cancelled while it was starting");
    const OperatorResult cancelled = plain_result("cancelled");
    if (state.database) {
      auto close = [&] {
        return emit_operator_result(*state.database, conversation, task_id, cancelled, kSource, job_id);
      };
      co_await server::run_blocking_work(state, close);
    }
    wait_operator_job_result(state, "", "cancelled", job_id);
    release_operator_cancel_token(jobs, start.session_id, task_id);
    co_return SessionAnswer{409, start_cancelled_body(start.session_id, task_id, "")};
  }

  // The run works from the task with what its conversation already said; the session keeps the task
  // as it was sent.
  std::string run_task = start.task;
  if (start.conversation_id && state.database) {
    auto enrich = [&] {
      return enrich_operator_task_with_conversation(*state.database, start.account_id, true,
                                                    *start.conversation_id, start.task);
    };
    run_task = co_await server::run_blocking_work(state, enrich);
  }
  Worker worker{start.session_id,  task_id, run_task,     start.model, start.gpu,
                start.project_dir, token,   conversation, job_id,      start.account_id};
  const std::function<bool(server::BackgroundTask)> spawn = state.start_task.snapshot();
  server::BackgroundTask task{"operator_session:" + task_id, start.account_id,
                              server::TaskStage::after_listening,
                              [worker](std::shared_ptr<server::AppState> held, server::TaskScope&) {
                                return run_session_worker(std::move(held), worker);
                              }};
  if (!spawn || !spawn(std::move(task))) {
    // No runner takes the worker (the node is stopping): the session ends here, never left running.
    const OperatorResult interrupted = plain_result("interrupted");
    wait_operator_job_result(state, "", "interrupted", job_id);
    settle_operator_session_entry(jobs, start.session_id, task_id, interrupted);
    release_operator_cancel_token(jobs, start.session_id, task_id);
    co_return SessionAnswer{503, json{{"error", "the operator cannot start a session while the node stops"},
                                      {"ok", false},
                                      {"session_id", start.session_id}}};
  }
  co_return SessionAnswer{200, json{{"conversation_id", conversation},
                                    {"job_id", job_id},
                                    {"operator_session_id", task_id},
                                    {"session_id", start.session_id},
                                    {"status", "started"},
                                    {"task_id", task_id},
                                    {"rarerorid_url", job_page_url(job_id)}}};
}

SessionAnswer cancel_named_operator_session(server::AppState& state, int64_t account_id,
                                            const std::string& session_id,
                                            const std::optional<std::string>& expected_task_id) {
  // "default" names the default operator job, which only its own cancel stops.
  if (session_id == "default")
    return {409, json{{"ok", false},
                      {"session_id", session_id},
                      {"status", "changed"},
                      {"reason", "the session changed before cancellation; refresh status and retry"}}};
  OperatorJobs& jobs = operator_jobs(state);
  struct Decision {
    SessionAnswer answer;
    std::shared_ptr<CancelToken> token;
    std::string task_id;
    int64_t conversation_id = 0;
    std::optional<int64_t> job_id;
    std::string task;
    bool marker = false;
  };
  // Decides without changing anything: a run of a conversation first gets its durable request
  // marker, and only once that is stored does the entry change, checked again under the lock.
  const auto decide = [&](const SessionBook& book) {
    Decision d;
    auto it = book.sessions.find(session_id);
    if (it == book.sessions.end() || it->second.account_id != account_id) {
      d.answer = {404, json{{"ok", false}, {"session_id", session_id}, {"status", "not_found"}}};
      return d;
    }
    const OperatorSessionEntry& entry = it->second;
    if (expected_task_id && entry.task_id != *expected_task_id) {
      d.answer = {409, json{{"ok", false},
                            {"session_id", session_id},
                            {"task_id", *expected_task_id},
                            {"status", "changed"}}};
      return d;
    }
    if (is_terminal_run_status(entry.status)) {
      d.answer = {200, json{{"ok", true},
                            {"session_id", session_id},
                            {"task_id", entry.task_id},
                            {"status", canonical_job_status(entry.status)}}};
      return d;
    }
    // The run is stopped through the token its start registered with it; without that token the
    // entry is not the run this cancel can reach.
    auto token = book.cancel_tokens.find(session_id);
    if (token == book.cancel_tokens.end() || token->second.task_id != entry.task_id) {
      d.answer = {409, json{{"ok", false},
                            {"session_id", session_id},
                            {"task_id", entry.task_id},
                            {"status", "changed"},
                            {"reason", "the session changed before cancellation; refresh status and retry"}}};
      return d;
    }
    d.token = token->second.token;
    d.task_id = entry.task_id;
    d.task = entry.task;
    d.conversation_id = entry.conversation_id;
    d.job_id = entry.job_id;
    d.marker = entry.conversation_id >= 1;
    const std::string status = d.marker ? "cancelling" : "cancelled";
    d.answer = {200, json{{"ok", true},
                          {"session_id", session_id},
                          {"task_id", entry.task_id},
                          {"status", canonical_job_status(status)}}};
    return d;
  };
  const Decision decision = jobs.book.read(decide);
  if (decision.task_id.empty()) return decision.answer;
  const SessionAnswer changed{409, json{{"ok", false},
                                        {"session_id", session_id},
                                        {"task_id", decision.task_id},
                                        {"status", "changed"},
                                        {"reason", "the session changed before cancellation; refresh status and retry"}}};
  if (decision.marker && state.database) {
    const json marker = {{"type", "op_cancel_requested"},
                         {"session_id", decision.task_id},
                         {"source", "api_operator_session_cancel"},
                         {"job_id", decision.job_id ? json(*decision.job_id) : json(nullptr)},
                         {"status", "cancelling"},
                         {"summary", "Operator cancellation requested; waiting for the worker to stop."}};
    // Without its marker the run, ending with no closing event, would be taken for interrupted
    // and resumed: the cancel is refused and nothing changes.
    if (auto stored = db::save_operator_event(*state.database, decision.conversation_id, decision.task_id, marker);
        !stored) {
      log::err(fmt::format("[OperatorSession {}] refusing cancel because its durable request marker failed: {}",
                           session_id, stored.error().message));
      return changed;
    }
  }
  const bool applied = jobs.book.write([&](SessionBook& book) {
    auto it = book.sessions.find(session_id);
    if (it == book.sessions.end() || it->second.account_id != account_id) return false;
    OperatorSessionEntry& entry = it->second;
    if (entry.task_id != decision.task_id || is_terminal_run_status(entry.status))
      return false;
    if (decision.marker) {
      entry.status = "cancelling";
      // The worker records the run's own result.
      entry.result.reset();
    } else {
      entry.status = "cancelled";
      entry.result = plain_result("cancelled", 0, "Operator session cancelled.");
    }
    return true;
  });
  if (!applied) return changed;
  // A cancelled task is not resumed after a restart.
  if (state.database)
    (void)db::clear_operator_resume_state(*state.database, operator_resume_key(account_id, decision.task));
  raise_operator_job_cancel_flag(operator_runs(state), decision.task_id);
  decision.token->cancel();
  return decision.answer;
}

}  // namespace sivo::operator_
