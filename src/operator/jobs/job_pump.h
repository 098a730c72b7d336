// The server-side operator job pump: one task at a time takes the queued operator jobs in id order
// while the device has operator capacity, claims the live operator record for each, makes its
// observable conversation, runs it through the operator entry under the whole-run time limit,
// forwards every run event into the conversation and the job, and records the outcome. The pump
// ends when nothing can start; a kick starts it again.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/request_context.h"
#include "operator/jobs/operator_jobs.h"
#include "operator/run/operator_result.h"

namespace sivo::server {
struct AppState;
class TaskScope;
}  // namespace sivo::server

namespace sivo::operator_ {

// Starts `pump_operator_jobs` on the node's task runner unless a pump already runs.
void kick_operator_job_pump(server::AppState& state);
// The pump's body; ends when nothing can start (or the node stops).
boost::asio::awaitable<void> pump_operator_jobs(std::shared_ptr<server::AppState> state,
                                                server::TaskScope& scope);
// True when the live record and the named sessions that have not ended fill the worker slots.
bool operator_jobs_at_capacity(OperatorJobs& jobs, uint32_t limit);

// Who watches an observed run beside its stores. The plain one watches nothing.
class RunWatcher {
 public:
  virtual ~RunWatcher() = default;
  // Told every event once it is stored (the chat socket that handed the run over shows them).
  virtual boost::asio::awaitable<void> relay(const nlohmann::json& event);
  // Called between the polls while the run works (the chat socket reads its client's frames
  // there, and may fire the run's cancel).
  virtual boost::asio::awaitable<void> between_polls();
};

// One observed run: what it is, where its events go and what may stop it.
struct ObservedRun {
  int64_t account_id = kOwnerAccountId;
  // The task came in from outside as a message: the run's origin is a message's, not its account's.
  bool from_message = false;
  std::string task;
  std::string session_id;
  int64_t conversation_id = 0;
  std::optional<uint64_t> job_id;
  std::optional<std::string> model;
  // The GPU lane the client chose for the run ("auto" or none: the automatic choice).
  std::optional<std::string> gpu;
  // The chat tab that shows the run, as the client named it; only a positive whole number is
  // kept as the run's tab id.
  std::optional<std::string> tab_id;
  std::optional<std::string> project_dir;
  std::chrono::seconds time_limit{0};
  // Fired by a cancel; the run's own flag is raised with it.
  std::shared_ptr<CancelToken> cancel;
  // Told the stored events and called between the polls; none: nobody but the stores watches.
  RunWatcher* watcher = nullptr;
};

enum class ObservedEnd { result, cancelled, timed_out };

struct ObservedOutcome {
  ObservedEnd end = ObservedEnd::result;
  OperatorResult result;
  // When the run owed its verdict (see operator_run_verdict_due): what is said after the run, its
  // closing line, is not waited for past it either.
  std::optional<std::chrono::steady_clock::time_point> verdict_due;
  // The run ended by an exception: `result` is the stand-in "error" result.
  bool threw = false;
};

// Runs the operator entry for `run`, storing each of its events in the conversation (and, for a
// job, in the job's event list) as they come, until it returns, its cancel token fires or its time
// limit passes. A cancel or a time-out raises the run's flag and waits for it a bounded while, so
// its child processes are gone when this returns.
boost::asio::awaitable<ObservedOutcome> run_observed_operator(server::AppState& state, ObservedRun run);

}  // namespace sivo::operator_
