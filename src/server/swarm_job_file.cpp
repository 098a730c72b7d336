#include "server/swarm_job_file.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/confined_path.h"
#include "core/json.h"
#include "core/json_depth.h"
#include "core/log.h"
#include "core/redact.h"
#include "core/user_folders.h"
#include "core/whole_file.h"
#include "db/stores/shared_records.h"

namespace sivo::server {

using nlohmann::json;

std::filesystem::path swarm_jobs_path(const Env& env, const std::filesystem::path& data_dir) {
  if (auto user = user_data_folder(env)) return *user / "sivora" / "swarm_jobs.json";
  return data_dir / "swarm_jobs.json";
}

namespace {

constexpr size_t kSavedSwarmJobs = 200;

constexpr const char* kInterruptedSummary =
    "Interrupted by an app restart; the single operator lane was freed. Re-dispatch the task to run it "
    "again.";

db::SwarmEvent interrupted_event(uint64_t now_unix) {
  // The keys are written in sorted order, as readers of the event data expect.
  const json data{{"finalized", true},
                  {"status", "interrupted"},
                  {"summary", kInterruptedSummary},
                  {"type", "op_run_finished"}};
  return {"operator", "interrupted", data.dump(), std::to_string(now_unix)};
}

}  // namespace

SweptSwarmJobs load_swarm_jobs(const std::filesystem::path& file, const std::set<int64_t>& followed_job_ids,
                               uint64_t now_unix) {
  SweptSwarmJobs out;
  const auto text = read_whole_file(file);
  if (!text) return out;
  const json list = parse_json_or_discarded(*text);
  if (!list.is_array()) {
    // Set aside rather than overwritten by the next save: what it held may still be read by hand.
    std::error_code ec;
    std::filesystem::rename(file, std::filesystem::path(file).concat(".unreadable"), ec);
    log::err("[swarm] " + file.string() + " could not be read; set aside as .unreadable");
    return out;
  }
  std::vector<db::SwarmJob> jobs;
  size_t skipped = 0;
  for (const auto& item : list) {
    auto job = db::swarm_job_from_json(item);
    if (!job) {
      ++skipped;  // one damaged record costs only itself
      continue;
    }
    jobs.push_back(std::move(*job));
  }
  if (skipped > 0)
    log::err(fmt::format("[swarm] skipped {} unreadable job record(s) in {}", skipped, file.string()));

  int64_t largest = 0;
  for (auto& job : jobs) {
    largest = std::max(largest, job.id);
    if (job.id < 0) continue;
    if (!followed_job_ids.contains(job.id) && (job.status == "running" || job.status == "queued")) {
      job.status = "interrupted";
      job.events.push_back(interrupted_event(now_unix));
      ++out.swept;
    }
    out.jobs[static_cast<uint64_t>(job.id)] = db::swarm_job_to_json(job);
  }
  out.next_job_id = static_cast<uint64_t>(largest) + 1;

  if (out.swept > 0) {
    log::out(fmt::format(
        "[operator] swept {} stale running/queued job(s) to interrupted on startup (single lane freed)",
        out.swept));
    // Written before serving: a write left to a detached thread is lost when the node stops at once.
    save_swarm_jobs(file, out.jobs);
  }
  return out;
}

bool save_swarm_jobs(const std::filesystem::path& file, const std::map<uint64_t, json>& jobs) {
  // A task may carry a key or a password the person typed: the job in memory keeps it for its run,
  // the file on disk holds it masked.
  // The newest jobs, highest id first, at most kSavedSwarmJobs of them: the table keeps the rest.
  json list = json::array();
  for (auto it = jobs.rbegin(); it != jobs.rend() && list.size() < kSavedSwarmJobs; ++it) {
    json saved = it->second;
    if (saved.is_object() && saved.contains("prompt") && saved["prompt"].is_string())
      saved["prompt"] = redact::mask_secrets_in_text(saved["prompt"].get<std::string>());
    if (saved.is_object() && saved.contains("events") && saved["events"].is_array())
      for (json& event : saved["events"])
        if (event.is_object() && event.contains("data") && event["data"].is_string())
          event["data"] = redact::mask_secrets_in_text(event["data"].get<std::string>());
    list.push_back(std::move(saved));
  }
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return false;
  return write_confined_file(file.parent_path(), file.filename().string(), dump_json(list)).has_value();
}

void SwarmJobSaver::save(std::map<uint64_t, json> snapshot) {
  std::lock_guard lock(mutex_);
  pending_ = std::move(snapshot);
  if (writing_) return;
  writing_ = true;
  std::thread([self = shared_from_this()] { self->write_pending(); }).detach();
}

void SwarmJobSaver::write_pending() {
  std::unique_lock lock(mutex_);
  while (pending_) {
    std::map<uint64_t, json> jobs = std::move(*pending_);
    pending_.reset();
    lock.unlock();
    // A save that fails leaves the earlier file; the table in memory is unaffected.
    (void)save_swarm_jobs(file_, jobs);
    lock.lock();
  }
  writing_ = false;
  idle_.notify_all();
}

void SwarmJobSaver::flush() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return !writing_ && !pending_; });
}

bool job_update_is_saved(const db::SwarmJob& job) {
  static constexpr std::string_view kSavedStatuses[] = {"queued",  "running",   "done",       "failed",
                                                        "partial", "cancelled", "interrupted"};
  return job.events.size() <= 1 ||
         std::find(std::begin(kSavedStatuses), std::end(kSavedStatuses), job.status) != std::end(kSavedStatuses);
}

void track_job_updates(Guarded<std::map<uint64_t, json>>& jobs, const std::shared_ptr<SwarmJobSaver>& saver,
                       const db::SwarmJob& job) {
  const bool save = job_update_is_saved(job);
  const json record = db::swarm_job_to_json(job);
  const uint64_t id = static_cast<uint64_t>(job.id);
  std::optional<std::map<uint64_t, json>> snapshot = jobs.write([&](auto& table) {
    table[id] = record;
    return save && saver ? std::optional(table) : std::nullopt;
  });
  if (snapshot) saver->save(std::move(*snapshot));
}

}  // namespace sivo::server
