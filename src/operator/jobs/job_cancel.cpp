#include "operator/jobs/job_cancel.h"

#include "db/stores/operator_events.h"
#include "db/stores/operator_resume_states.h"
#include "db/stores/operator_sessions.h"
#include "operator/jobs/job_pump.h"
#include "operator/jobs/job_status.h"
#include "operator/jobs/named_sessions.h"
#include "operator/jobs/operator_jobs.h"
#include "operator/run/operator_services.h"
#include "operator/run/task_hash.h"
#include "server/app_state.h"

namespace sivo::operator_ {

using nlohmann::json;

std::optional<json> cancel_operator_job(server::AppState& state, int64_t account_id,
                                        std::optional<std::string> session_id, int64_t conversation_id,
                                        bool stop) {
  OperatorJobs& jobs = operator_jobs(state);
  std::optional<OperatorRecord> held = jobs.live.read([&](const std::optional<OperatorRecord>& slot) {
    if (!slot || is_terminal_run_status(slot->status) || slot->account_id != account_id)
      return std::optional<OperatorRecord>();
    if (session_id && *session_id != slot->session_id) return std::optional<OperatorRecord>();
    return slot;
  });
  if (!held) return std::nullopt;
  if (stop) {
    raise_operator_job_cancel_flag(operator_runs(state), held->session_id);
    // A stopped task is not resumed after a restart.
    if (state.database)
      (void)db::clear_operator_resume_state(*state.database, operator_resume_key(held->account_id, held->task));
  }
  const int64_t conversation = held->conversation_id >= 1 ? held->conversation_id : conversation_id;
  const uint32_t iterations = latest_operator_iteration(state, conversation, held->session_id);
  OperatorResult cancelled;
  cancelled.status = "cancelled";
  cancelled.iterations = iterations;
  // The slot is written again only when it still holds the same run, so a newer run is untouched.
  const bool ours = jobs.live.write([&](std::optional<OperatorRecord>& slot) {
    if (!slot || slot->session_id != held->session_id || is_terminal_run_status(slot->status)) return false;
    slot->status = "cancelled";
    slot->outcome = cancelled;
    return true;
  });
  if (!ours) return std::nullopt;
  jobs.book.write([&](SessionBook& book) {
    for (auto& [key, entry] : book.sessions)
      if (entry.task_id == held->session_id && !is_terminal_run_status(entry.status)) {
        entry.status = "cancelled";
        entry.result = cancelled;
      }
  });
  if (state.database) (void)db::finish_operator_session(*state.database, held->session_id, "cancelled", "");
  if (held->job_id) wait_operator_job_result(state, "", "cancelled", *held->job_id);
  const json event = {{"type", "op_run_finished"}, {"finalized", true}, {"session_id", held->session_id},
                      {"status", "cancelled"},     {"summary", ""},     {"iterations", iterations}};
  if (conversation >= 1 && state.database)
    (void)db::save_operator_event(*state.database, conversation, held->session_id, event);
  kick_operator_job_pump(state);
  return event;
}

bool cancel_queued_operator_job(server::AppState& state, int64_t account_id, uint64_t job_id) {
  const std::optional<db::SwarmJob> job = find_job(state, job_id);
  if (!job || job->status != "queued" || operator_job_account(*job) != account_id) return false;
  bool changed = false;
  change_job(state, job_id, [&](db::SwarmJob& held) {
    // The pump may have taken it in between: only a job still queued is cancelled here.
    if (held.status != "queued") return;
    held.status = "cancelled";
    changed = true;
  });
  if (changed) wait_operator_job_result(state, "", "cancelled", job_id);
  return changed;
}

}  // namespace sivo::operator_
