#include "operator/shell/background_shell.h"

#include <algorithm>

#include "core/log.h"
#include "core/one_line_summary.h"
#include "operator/shell/shell_runner.h"
#include "screens/tool_output_caps.h"

namespace sivo::operator_ {
namespace {

std::string preview(std::string_view value) {
  return text::one_line_summary(value, text::OneLineRules{.limit = 160, .controls_as_blanks = true});
}

}  // namespace

BackgroundShellJobs::~BackgroundShellJobs() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
    for (auto& cancel : cancels_) cancel->cancel();
    threads.swap(threads_);
  }
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

void BackgroundShellJobs::cancel_running() {
  std::lock_guard lock(mutex_);
  for (auto& cancel : cancels_) cancel->cancel();
}

std::pair<uint64_t, std::vector<std::pair<uint64_t, std::string>>> BackgroundShellJobs::register_job(
    int64_t account_id, const std::string& command) {
  std::lock_guard lock(mutex_);
  const uint64_t id = ++counter_;
  std::vector<std::pair<uint64_t, std::string>> others;
  for (const auto& [job, text] : running_) {
    if (owners_[job] == account_id) others.emplace_back(job, text);
  }
  running_.emplace_back(id, command);
  owners_[id] = account_id;
  return {id, std::move(others)};
}

void BackgroundShellJobs::start(uint64_t job_id, std::string command, std::chrono::seconds timeout,
                                BackgroundJobBody body) {
  auto cancel = std::make_shared<CancelToken>();
  std::lock_guard lock(mutex_);
  if (closing_) return;
  cancels_.push_back(cancel);
  threads_.emplace_back(
      [this, job_id, command = std::move(command), timeout, body = std::move(body), cancel] {
        std::string text;
        try {
          text = body(cancel);
        } catch (const std::exception& e) {
          text = "Shell command failed while running: " + std::string(e.what()) + "\n(exit code -1)";
        }
        const bool timed_out = text.starts_with("Shell command timed out after");
        if (timed_out) {
          text = "Background command was still running after " + std::to_string(timeout.count()) +
                 "s, so its process tree was terminated.\n(exit code -1)";
        }
        record_background_job_completion(job_id, command, text, timed_out);
      });
}

void BackgroundShellJobs::record_background_job_completion(uint64_t job_id, const std::string& command,
                                                           const std::string& text, bool timed_out) {
  BackgroundJobResult result{command, screens::clip_tool_output_by_limit("bash", text),
                             exit_code_from_result(text), job_id, timed_out};
  {
    std::lock_guard lock(mutex_);
    std::erase_if(running_, [job_id](const auto& entry) { return entry.first == job_id; });
    finished_.push_back(std::move(result));
  }
  finished_signal_.notify_all();
  const auto code = exit_code_from_result(text);
  log::out("[Operator] background job " + std::to_string(job_id) + " finished" +
           (code ? ", exit code " + std::to_string(*code) : std::string()));
}

std::vector<std::pair<uint64_t, std::string>> BackgroundShellJobs::running(int64_t account_id) const {
  std::lock_guard lock(mutex_);
  std::vector<std::pair<uint64_t, std::string>> out;
  for (const auto& [job, text] : running_) {
    const auto owner = owners_.find(job);
    if (owner != owners_.end() && owner->second == account_id) out.emplace_back(job, text);
  }
  return out;
}

std::vector<BackgroundJobResult> BackgroundShellJobs::take_finished(int64_t account_id) {
  std::lock_guard lock(mutex_);
  std::vector<BackgroundJobResult> out;
  for (auto it = finished_.begin(); it != finished_.end();) {
    const auto owner = owners_.find(it->job_id);
    // A result recorded for a job nobody registered belongs to no account: the owner hears it.
    const int64_t account = owner != owners_.end() ? owner->second : kOwnerAccountId;
    if (account == account_id) {
      out.push_back(std::move(*it));
      it = finished_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

bool BackgroundShellJobs::wait_for_finished(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return finished_signal_.wait_for(lock, limit, [this] { return !finished_.empty(); });
}

std::string append_finished_background_jobs(BackgroundShellJobs& jobs, int64_t account_id,
                                            std::string output) {
  const auto finished = jobs.take_finished(account_id);
  if (finished.empty()) return output;
  for (const auto& job : finished) {
    std::string header;
    if (job.timed_out) {
      header = "[BACKGROUND JOB " + std::to_string(job.job_id) + " TIMED OUT] ";
    } else if (job.exit_code) {
      header = "[BACKGROUND JOB " + std::to_string(job.job_id) + " FINISHED, exit code " +
               std::to_string(*job.exit_code) + "] ";
    } else {
      header = "[BACKGROUND JOB " + std::to_string(job.job_id) + " FINISHED] ";
    }
    output += "\n\n" + header + preview(job.command) + "\n" + job.output;
  }
  const auto still = jobs.running(account_id);
  if (!still.empty()) {
    std::string list;
    for (const auto& [id, command] : still) {
      list += (list.empty() ? "" : "; ") + ("job " + std::to_string(id) + ": " + preview(command));
    }
    output += "\n\n[BACKGROUND JOBS STILL RUNNING] " + list;
  }
  return output;
}

}  // namespace sivo::operator_
