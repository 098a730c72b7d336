#include "background/restart_resume.h"

#include <fmt/format.h>

#include "autonomy/agent_runs.h"
#include "core/log.h"
#include "core/text.h"
#include "operator/door/jobs.h"
#include "server/app_state.h"
#include "server/blocking_work.h"

namespace sivo::background {

std::chrono::milliseconds restart_resume_delay(const Env& env) {
  return std::chrono::milliseconds(env::clamped_int(env, "SIVO_RESTART_RESUME_DELAY_MS", 20000, 0, 600000));
}

std::string resume_session_id(const std::string& task_hash) { return "resume-" + task_hash.substr(0, 8); }

boost::asio::awaitable<void> run_restart_resume(std::shared_ptr<server::AppState> state,
                                                server::TaskScope& scope) {
  if (!state->database) co_return;
  const auto now = static_cast<uint64_t>(std::max<int64_t>(0, unix_seconds(scope.clock().system_now())));
  auto close_runs = [state, now] { return autonomy::close_agent_runs_left_running(*state->database, now); };
  auto closing = server::run_blocking_work(*state, close_runs);
  if (const size_t closed = co_await std::move(closing); closed > 0)
    log::out(fmt::format("[Agents] {} agent run(s) left running by the last process are marked interrupted",
                         closed));

  std::vector<db::ResumeCandidate> candidates = state->resume_candidates.write(
      [](std::vector<db::ResumeCandidate>& kept) { return std::exchange(kept, {}); });
  if (candidates.empty()) co_return;
  const auto delay = restart_resume_delay(*state->auth.env);
  if (!co_await scope.sleep(delay)) co_return;
  // Runs are spaced out for the operator's lane: 3 s apart, or the delay when it is set shorter.
  const auto pause = std::min<std::chrono::milliseconds>(delay, std::chrono::seconds(3));
  for (const auto& candidate : candidates) {
    if (scope.cancelled()) co_return;
    auto claim = [state, hash = candidate.task_hash] {
      return db::claim_resume_candidate(*state->database, hash);
    };
    auto claiming = server::run_blocking_work(*state, claim);
    if (!co_await std::move(claiming)) continue;
    auto owner = [state, conversation = candidate.conversation_id] {
      return db::conversation_account(*state->database, conversation);
    };
    auto reading = server::run_blocking_work(*state, owner);
    const int64_t account = co_await std::move(reading);
    operator_::NamedSessionStart start{
        .session_id = resume_session_id(candidate.task_hash),
        .task = candidate.task,
        .model = std::nullopt,
        .project_dir = std::nullopt,
        .conversation_id = candidate.conversation_id && *candidate.conversation_id > 0
                               ? candidate.conversation_id
                               : std::nullopt,
        .account_id = account};
    auto starting = operator_::start_named_operator_session(*state, std::move(start));
    const operator_::SessionAnswer answer = co_await std::move(starting);
    const bool queued = answer.status >= 200 && answer.status < 300;
    log::out(fmt::format("[Operator] restart-resume {} (attempt {}) for interrupted run {}: {}",
                         queued ? "REQUEUED" : "FAILED to requeue", candidate.resume_attempts + 1,
                         candidate.task_hash.substr(0, 8), text::utf8_prefix_chars(candidate.task, 60)));
    if (!co_await scope.sleep(pause)) co_return;
  }
}

}  // namespace sivo::background
