// Tuning a small local model on the operator's past runs: POST /api/models/tune starts a swarm job
// ("tune_to_sivo") that runs five outside training scripts one after another in the tune folder
// and reports each step into the job's events; POST /api/models/tune/apply records a finished
// job's GGUF as an agent's pending model, loaded only once the owner approves it. The scripts get
// argument vectors, an environment without the node's keys, a process group of their own that is
// killed when the node stops, and run only from a folder and with an interpreter that no other
// user can change. One real tune runs at a time: they share the scripts' data files.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/models/models_deps.h"
#include "http/message.h"
#include "server/guarded.h"

namespace sivo::server {
class SwarmJobSaver;
class TaskScope;
}  // namespace sivo::server

namespace sivo::api::models {

// The tune that is running scripts now, if any.
class TuneSlot {
 public:
  // Takes the slot for `job_id`; the id of the job holding it when it is taken.
  std::optional<uint64_t> claim(uint64_t job_id) {
    std::lock_guard lock(mutex_);
    if (holder_) return holder_;
    holder_ = job_id;
    return std::nullopt;
  }
  void release(uint64_t job_id) {
    std::lock_guard lock(mutex_);
    if (holder_ == job_id) holder_.reset();
  }

 private:
  std::mutex mutex_;
  std::optional<uint64_t> holder_;
};

// The outputs of one tune, relative to the tune folder.
struct TunePaths {
  std::string adapter;
  std::string merged;
  std::string f16_gguf;
  std::string gguf;  // the quantised GGUF
  std::string eval_report;
  std::string base_predictions;
  std::string tuned_predictions;
};

struct TuneStep {
  std::string label;  // shown to the user
  std::string name;   // the dry run's plan name
  std::vector<std::string> argv;
};

// ASCII letters and digits lower-cased, any run of other characters one "-", no "-" at either
// end, at most 72 characters; "model" when nothing is left.
std::string tune_model_slug(std::string_view model);
TunePaths tune_paths(std::string_view slug);
std::vector<TuneStep> tune_steps(const std::string& python, const std::string& base, const TunePaths& paths,
                                 uint64_t min_free_vram_mb);
// The arguments joined with blanks, each one holding "TOKEN" or "KEY" shown as "[redacted]".
std::string tune_display_command(const std::vector<std::string>& argv);
// The last 40 lines of the text joined with "\n".
std::string tail_lines(std::string_view text);

// The folder the scripts run in: two folders up from the application's source folder.
std::filesystem::path tune_root_of(const std::filesystem::path& app_source_folder);
// The virtual environment's python of the tune folder when it is a regular file, else python3 on
// the search path; none when neither is found.
std::optional<std::filesystem::path> tune_interpreter(const std::filesystem::path& tune_root);
// Why a folder or program may not be used for a tune: it is owned by another user than us or
// root, or others than its owner may write it. None when it is fit.
std::optional<std::string> untrusted_tune_path(const std::filesystem::path& path);

// What a tune job reads and writes of its node.
struct TuneJobContext {
  server::Guarded<std::map<uint64_t, nlohmann::json>>* jobs = nullptr;
  std::shared_ptr<server::SwarmJobSaver> saver;
  std::filesystem::path tune_root;
  std::shared_ptr<TuneSlot> slot;  // released when the job ends (none: nothing held)
  const Clock* clock = &SystemClock::instance();  // the events' time stamps
};

struct TuneJobInput {
  uint64_t id = 0;
  std::string model;
  std::string base_hf_repo;
  bool dry_run = false;
};

// Records one report on the job: status, current step and one "tune" event with the data; a job
// no longer in the table is left alone.
void update_tune_job(const TuneJobContext& context, uint64_t id, const std::string& status, uint64_t step,
                     const std::string& event_type, const nlohmann::json& data);
// The job's result report: status "done", step 5, event "result".
void complete_tune_job(const TuneJobContext& context, uint64_t id, const nlohmann::json& data);

// The job's body; a script runs until it ends or the task is cancelled (its group is killed then,
// and the job keeps its last report).
boost::asio::awaitable<void> run_tune_job(TuneJobContext context, TuneJobInput input,
                                          std::shared_ptr<server::TaskScope> scope);

boost::asio::awaitable<http::Response> post_tune(http::Request& request, const ModelsDeps& deps);
boost::asio::awaitable<http::Response> post_tune_apply(http::Request& request, const ModelsDeps& deps);

}  // namespace sivo::api::models
