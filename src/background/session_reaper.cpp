#include "background/session_reaper.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <set>

#include "core/log.h"
#include "core/text.h"
#include "db/stores/operator_events.h"
#include "db/stores/stale_sessions.h"
#include "operator/door/jobs.h"
#include "operator/door/run.h"
#include "server/app_state.h"
#include "server/blocking_work.h"

namespace sivo::background {
namespace {

namespace op = sivo::operator_;

// Frees the operator record when a reaped run holds it; the task of that run, for the lesson.
std::optional<std::string> free_held_record(server::AppState& state, const std::set<std::string>& reaped,
                                            uint64_t gap) {
  return op::operator_jobs(state).live.write(
      [&](std::optional<op::OperatorRecord>& slot) -> std::optional<std::string> {
        if (!slot || op::is_terminal_run_status(slot->status) || !reaped.contains(slot->session_id))
          return std::nullopt;
        slot->status = "interrupted";
        op::OperatorResult outcome;
        outcome.status = "interrupted";
        outcome.summary =
            fmt::format("Operator interrupted by the stale-slot reaper (no progress for {}s).", gap);
        slot->outcome = std::move(outcome);
        return slot->task;
      });
}

// Whether a run of the node works under the session id (the live record or a named session).
bool run_registered(server::AppState& state, const std::string& session) {
  op::OperatorJobs& jobs = op::operator_jobs(state);
  const bool live = jobs.live.read(
      [&](const std::optional<op::OperatorRecord>& slot) { return slot && slot->session_id == session; });
  if (live) return true;
  return jobs.book.read([&](const op::SessionBook& book) {
    for (const auto& [name, entry] : book.sessions)
      if (entry.task_id == session || name == session) return true;
    return false;
  });
}

// Fires the stop of every named session whose run is the reaped one.
void cancel_named_session(server::AppState& state, const std::string& session) {
  op::operator_jobs(state).book.read([&](const op::SessionBook& book) {
    for (const auto& [name, token] : book.cancel_tokens)
      if (token.task_id == session || name == session) token.token->cancel();
  });
}

}  // namespace

uint64_t progress_gap_secs(const Env& env) {
  const auto value = env::whole_number(env, "SIVO_OPERATOR_SESSION_PROGRESS_GAP_SECS");
  return value && *value >= 60 ? *value : 2100;
}

std::chrono::milliseconds reaper_period(const Env& env) {
  return std::chrono::milliseconds(env::clamped_int(env, "SIVO_REAPER_PERIOD_MS", 60000, 50, 3600000));
}

boost::asio::awaitable<size_t> reap_stale_sessions_once(std::shared_ptr<server::AppState> state) {
  if (!state->database) co_return 0;
  const uint64_t gap = progress_gap_secs(*state->auth.env);
  const std::string device(text::trim(state->device_id));
  auto reap = [state, device, gap] {
    return db::reap_stale_operator_sessions(*state->database, device, gap);
  };
  auto running_reap = server::run_blocking_work(*state, reap);
  const auto reaped = co_await std::move(running_reap);
  if (!reaped) {
    log::err(fmt::format("[Operator] stale-slot reaper query failed: {}", reaped.error().message));
    co_return 0;
  }
  if (reaped->empty()) co_return 0;
  std::set<std::string> ids;
  for (const auto& session : *reaped) ids.insert(session.id);

  if (const auto task = free_held_record(*state, ids, gap)) {
    const std::string lesson = fmt::format(
        "RUN DEATH: the previous run of task '{}' was interrupted by the stale-slot reaper after {}s with no "
        "session events \xE2\x80\x94 usually ONE long model call exceeding the progress gap. If this task "
        "needs long "
        "single generations, produce intermediate progress (write early, then extend) so the session stays "
        "alive.",
        text::utf8_prefix_chars(*task, 120), gap);
    auto store = [state, lesson] {
      op::store_operator_learning(*state->database, "lessons", lesson, *state->auth.clock);
      return true;
    };
    auto running_store = server::run_blocking_work(*state, store);
    co_await std::move(running_store);
  }
  for (const auto& session : *reaped) {
    if (session.id == "default" || !run_registered(*state, session.id)) continue;
    op::raise_operator_job_cancel_flag(op::operator_runs(*state), session.id);
    cancel_named_session(*state, session.id);
    log::out(fmt::format("[Operator] reaper fired worker notifier for stale session {}", session.id));
  }
  auto tell = [state, reaped = *reaped, gap] {
    const std::string summary = fmt::format(
        "Operator interrupted by the stale-slot reaper: the run emitted no progress for {}s, so the backend "
        "freed "
        "the slot.",
        gap);
    for (const auto& session : reaped) {
      if (session.conversation_id < 1) continue;
      const nlohmann::json event = {{"type", "op_run_finished"},
                                    {"finalized", true},
                                    {"session_id", session.id},
                                    {"status", "interrupted"},
                                    {"summary", summary}};
      (void)db::save_operator_event(*state->database, session.conversation_id, session.id, event);
    }
    return true;
  };
  auto running_tell = server::run_blocking_work(*state, tell);
  co_await std::move(running_tell);
  op::kick_operator_job_pump(*state);
  co_return reaped->size();
}

boost::asio::awaitable<void> reap_stale_local_operator_sessions(std::shared_ptr<server::AppState> state,
                                                                server::TaskScope& scope) {
  while (!scope.cancelled()) {
    const bool go_on = co_await scope.sleep(reaper_period(*state->auth.env));
    if (!go_on) co_return;
    auto awaiting_reap_stale_sessions_once = reap_stale_sessions_once(state);
    co_await std::move(awaiting_reap_stale_sessions_once);
  }
}

}  // namespace sivo::background
