// Background shell jobs: the operator starts a bash command and carries on; the job runs on a
// thread of its own under a deadline, and its outcome waits in a first-in first-out queue until
// the next foreground bash call reports it. The registry belongs to the node; its destructor
// cancels every running job and waits for them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/request_context.h"

namespace sivo::operator_ {

struct BackgroundJobResult {
  std::string command;
  std::string output;  // the bash result, cut to the bash tool's output limit
  std::optional<int> exit_code;
  uint64_t job_id = 0;
  bool timed_out = false;
};

// The job body: runs the command with the cancel token it is given and returns the result text.
using BackgroundJobBody = std::function<std::string(const std::shared_ptr<CancelToken>& cancel)>;

class BackgroundShellJobs {
 public:
  BackgroundShellJobs() = default;
  BackgroundShellJobs(const BackgroundShellJobs&) = delete;
  BackgroundShellJobs& operator=(const BackgroundShellJobs&) = delete;
  ~BackgroundShellJobs();

  // Registers the job as running (its id is the counter plus one) and returns the id with the
  // other jobs still running, in start order.
  // Jobs belong to the account that started them: only its runs hear of them.
  std::pair<uint64_t, std::vector<std::pair<uint64_t, std::string>>> register_job(int64_t account_id,
                                                                                  const std::string& command);
  // Runs the registered job on its own thread. `body` runs the command with the job's time-out
  // as its limit and the job's cancel token; a body whose shell run timed out is reported with
  // the background time-out text and `timed_out`.
  void start(uint64_t job_id, std::string command, std::chrono::seconds timeout, BackgroundJobBody body);

  // Removes the running entry, queues the result and wakes the waiters.
  void record_background_job_completion(uint64_t job_id, const std::string& command, const std::string& text,
                                        bool timed_out);

  // Cancels every running job (the node is stopping): their process groups are killed and their
  // results queued as cancelled.
  void cancel_running();

  std::vector<std::pair<uint64_t, std::string>> running(int64_t account_id) const;
  // Takes every finished result of the account, in completion order.
  std::vector<BackgroundJobResult> take_finished(int64_t account_id);
  // Waits until a result is queued or `limit` passes; true when one is queued.
  bool wait_for_finished(std::chrono::milliseconds limit);

 private:
  mutable std::mutex mutex_;
  std::condition_variable finished_signal_;
  uint64_t counter_ = 0;
  std::vector<std::pair<uint64_t, std::string>> running_;
  std::map<uint64_t, int64_t> owners_;  // job id -> account
  std::deque<BackgroundJobResult> finished_;
  std::vector<std::shared_ptr<CancelToken>> cancels_;
  std::vector<std::thread> threads_;
  bool closing_ = false;
};

// The [BACKGROUND JOB] reports of the finished jobs appended to a foreground bash output.
std::string append_finished_background_jobs(BackgroundShellJobs& jobs, int64_t account_id,
                                            std::string output);

}  // namespace sivo::operator_
