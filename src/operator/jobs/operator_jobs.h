// The operator's jobs: the process-wide records around runs that the server starts without an
// interactive session (the job map entries of the "operator" pipeline, the single live operator
// record, the named sessions with their cancel tokens), how a job is launched, how a run claims
// the live record, and how a finished run is written back into its job.
#pragma once

#include <atomic>
#include <chrono>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.h"
#include "core/request_context.h"
#include "db/stores/shared_records.h"
#include "operator/run/operator_result.h"
#include "server/guarded.h"

namespace sivo::server {
struct AppState;
class SwarmJobSaver;
}  // namespace sivo::server
namespace sivo::server::auth {
struct AuthState;
}

namespace sivo::operator_ {

struct OperatorRuns;
struct OperatorServices;

// The live record of one operator run.
struct OperatorRecord {
  std::optional<uint64_t> job_id;
  std::string session_id;
  std::string task;
  std::string status;
  std::optional<OperatorResult> outcome;
  int64_t conversation_id = 0;
  bool replaceable = false;
  int64_t account_id = kOwnerAccountId;  // the account the run works for
};

// One named operator session as the routes see it.
struct OperatorSessionEntry {
  std::optional<int64_t> job_id;
  std::string task_id;
  std::string task;
  std::string status;
  std::optional<OperatorResult> result;
  int64_t conversation_id = 0;
  bool is_background = false;
  int64_t account_id = kOwnerAccountId;
  // Its worker is storing the run's closing and settles the entry with the run's own result next:
  // the closing event carries the closing line as its summary, so the follow of stored closings
  // leaves the entry alone meanwhile.
  bool worker_closing = false;
};

// The latched stop of one named session: once raised it stays raised, and the waiting worker is
// told at once.
struct SessionCancelToken {
  std::string task_id;
  std::shared_ptr<CancelToken> token = std::make_shared<CancelToken>();
};

// The named sessions, their cancel tokens and the default job: one lock for the three, so a
// start, a cancel and a close each see them together.
struct SessionBook {
  std::map<std::string, OperatorSessionEntry> sessions;
  std::map<std::string, SessionCancelToken> cancel_tokens;
  std::optional<OperatorSessionEntry> default_job;
};

struct OperatorJobs {
  std::atomic<bool> pump_running{false};
  std::atomic<uint64_t> pump_passes{0};
  server::Guarded<std::optional<OperatorRecord>> live;
  server::Guarded<SessionBook> book;
};

OperatorJobs& operator_jobs(server::AppState& state);

// The node's job table as the job door's table functions reach it: the job map (the swarm's,
// which operator jobs share), the one saver of the table, the next job number and the clock the
// rows are stamped with. The node's state converts to it, so a caller that holds the state passes
// the state, and the functions below see the table and nothing else of the node.
struct JobTable {
  JobTable(server::AppState& state);  // converts: callers pass the node's state as it stands
  server::Guarded<std::map<uint64_t, nlohmann::json>>& jobs;
  const std::shared_ptr<server::SwarmJobSaver>& saver;  // none: the table is not saved
  server::Guarded<uint64_t>& next_id;
  const server::auth::AuthState& auth;  // its clock stamps the rows
};

// "operator" and "operator_build".
bool is_operator_agent_kind(std::string_view pipeline);

// The whole-run time limit: SIVO_OPERATOR_RUN_TIMEOUT_SECS when it reads as a whole number of at
// least 60, else 30 days.
uint64_t operator_run_timeout_secs(const Env& env);
// The named-session safety valve: SIVO_OPERATOR_SESSION_MAX_SECS, 6 hours when unset, 0 or not a
// number, else kept within 60 to 86400.
uint64_t operator_session_max_secs(const Env& env);
// How long a stopped run (cancelled or past its limit) is waited for before its outcome is
// recorded without it: SIVO_OPERATOR_STOP_WAIT_SECS, 20 by default, kept within 1 to 600.
uint64_t operator_stop_wait_secs(const Env& env);
// How long a run whose kernel has sent its final event is given to finish (verification, repairs,
// page check, answer) before the kernel's result is kept without it:
// SIVO_OPERATOR_FINALIZE_GRACE_SECS, 300 by default, kept within 1 to 86400.
uint64_t operator_finalize_grace_secs(const Env& env);
// How many operator runs may be live at once: SIVO_OPERATOR_WORKER_SLOTS when it reads as a count
// above 0 (at most 16), else the node's operator worker slot count (blocking work: it reads the
// chat lane's slot plan).
boost::asio::awaitable<uint32_t> operator_worker_slots(std::shared_ptr<OperatorServices> services);

// The job as the map holds it; none when it is not there.
std::optional<db::SwarmJob> find_job(JobTable table, uint64_t job_id);
// Puts the job into the map and, as the save rule says, hands the table to the one saver.
void store_job(JobTable table, const db::SwarmJob& job);
// Changes a job in place under the map's lock (then saved as the save rule says); false when the
// job is not in the map.
bool change_job(JobTable table, uint64_t job_id, const std::function<void(db::SwarmJob&)>& change);
// Appends one operator event to the job (agent "operator", now) and stores it.
void append_job_event(JobTable table, uint64_t job_id, std::string event_type, std::string data);

// Enters a job of the operator's pipeline with the given status and its "start" event; a
// non-empty model is kept in that event, and so is a message origin (`from_message`: the task came
// in from outside, as a channel's message, so its run gets no shell or desktop powers). The new
// job id.
uint64_t launch_operator_job(JobTable table, std::string_view task, std::string_view pipeline,
                             std::string_view status, std::optional<std::string> model = std::nullopt,
                             int64_t account_id = kOwnerAccountId, bool from_message = false);
// The next job number of the node's job table (consumed whether or not a job then takes it).
uint64_t take_operator_job_number(JobTable table);
// The same as launch_operator_job under a number taken before.
void launch_numbered_operator_job(JobTable table, uint64_t id, std::string_view task,
                                  std::string_view pipeline, std::string_view status,
                                  std::optional<std::string> model = std::nullopt,
                                  int64_t account_id = kOwnerAccountId, bool from_message = false);
// True when the job's start event says its task came in as an outside message.
bool operator_job_from_message(const db::SwarmJob& job);
// The smallest id of a queued operator job.
std::optional<uint64_t> next_queued_operator_job(JobTable table);
// 1 + the queued operator jobs with a smaller id.
uint64_t operator_queue_position(JobTable table, uint64_t job_id);
// The account a job was launched for (kept in its start event); the owner when not recorded.
int64_t operator_job_account(const db::SwarmJob& job);

// Takes the live record slot: none when it now holds `record`, else the session id of the run
// that still holds it (a preempting claim replaces a replaceable holder and raises its flag).
std::optional<std::string> claim_operator_record(OperatorJobs& jobs, OperatorRuns& runs,
                                                 OperatorRecord record, bool preempt);

// When the run registered under the session id owes its verdict (RunContext::verdict_due_ns, on the
// run's own steady clock); none for an unknown id or a run without that bound.
std::optional<std::chrono::steady_clock::time_point> operator_run_verdict_due(OperatorRuns& runs,
                                                                              std::string_view session_id);

// Raises the cancel flag of the run registered under the session id, marking it timed out first when
// its time limit stopped it; nothing for an unknown id.
void raise_operator_job_cancel_flag(OperatorRuns& runs, std::string_view session_id, bool timed_out = false);

// Writes a finished run back into its job: status, step 1, and the "done" event with the run's
// own status word, its files, the copied artifacts and the job's page links. A job that is not in
// the map is left alone.
// The run's rich final report, when there is one, goes with it under "final_report".
void collect_operator_job_result(JobTable table, uint64_t job_id, const OperatorResult& result,
                                 const std::vector<std::string>& artifact_files,
                                 std::optional<nlohmann::json> final_report = std::nullopt);
// The rich final report of a finished run: the one its answer composer kept, else one composed
// from its request (the job's text as it was handed to the run), final answer, files and status
// word; none when reports are off (blocking).
std::optional<nlohmann::json> job_final_report(const OperatorServices& services, const OperatorResult& result,
                                               int64_t account_id, std::string request);
// The same for a plain outcome (no files, 0 iterations).
void wait_operator_job_result(JobTable table, std::string summary, std::string status, uint64_t job_id);

// "/rarerorid.html?job=<id>".
std::string job_page_url(uint64_t job_id);

}  // namespace sivo::operator_
