// The swarm job file (`swarm_jobs.json`) that carries the job table across restarts, the sweep at
// start that marks jobs a restart cut off as interrupted, and the one way a job's change enters
// the table (and, in the background, the file).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "core/env.h"
#include "db/stores/shared_records.h"
#include "server/guarded.h"

namespace sivo::server {

// The per-user data folder ($XDG_DATA_HOME, else ~/.local/share) joined with "sivora" and
// "swarm_jobs.json". Without either, the program's data folder stands in: never a temporary
// folder other users can write to.
std::filesystem::path swarm_jobs_path(const Env& env, const std::filesystem::path& data_dir);

struct SweptSwarmJobs {
  std::map<uint64_t, nlohmann::json> jobs;  // job id -> the job's stored form
  uint64_t next_job_id = 1;
  size_t swept = 0;
};

// Reads the file and marks every "running" or "queued" job that no delegation follows as
// interrupted, with one event saying so. When a job was swept, prints the sweep line and writes
// the table back. A missing, unreadable or unparsable file gives an empty table and is left as
// it is. A job with a negative id (the counter never hands one out) is not loaded.
SweptSwarmJobs load_swarm_jobs(const std::filesystem::path& file, const std::set<int64_t>& followed_job_ids,
                               uint64_t now_unix);

// Writes the 200 newest jobs of the table, highest id first, to the file (creating its folder),
// replacing the old file atomically; the table in memory keeps every job.
bool save_swarm_jobs(const std::filesystem::path& file, const std::map<uint64_t, nlohmann::json>& jobs);

// Writes table snapshots to the file off the caller's thread, one write at a time and in order:
// a snapshot handed in while a write runs replaces any older one still waiting, so the file ends
// with the latest table.
class SwarmJobSaver : public std::enable_shared_from_this<SwarmJobSaver> {
 public:
  explicit SwarmJobSaver(std::filesystem::path file) : file_(std::move(file)) {}
  const std::filesystem::path& file() const { return file_; }
  void save(std::map<uint64_t, nlohmann::json> snapshot);
  // Blocks until no write is waiting or running (tests, and the node's stop).
  void flush();

 private:
  void write_pending();

  const std::filesystem::path file_;
  std::mutex mutex_;
  std::condition_variable idle_;
  std::optional<std::map<uint64_t, nlohmann::json>> pending_;
  bool writing_ = false;
};

// Whether an update of the job saves the whole table: its status is exactly one of queued,
// running, done, failed, partial, cancelled or interrupted, or it has at most one event. Any
// other update changes the table in memory only, until the next one that saves.
bool job_update_is_saved(const db::SwarmJob& job);

// Stores the job under its id, replacing an earlier record with that id. When the update is
// saved (job_update_is_saved), a snapshot of the table goes to `saver` (none: not saved) without
// waiting for the write.
void track_job_updates(Guarded<std::map<uint64_t, nlohmann::json>>& jobs, const std::shared_ptr<SwarmJobSaver>& saver,
                       const db::SwarmJob& job);

}  // namespace sivo::server
