// The swarm job file (`swarm_jobs.json`) that carries the job table across restarts, and the
// sweep at start that marks jobs a restart cut off as interrupted.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <set>

#include "core/env.h"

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

// Writes the whole table to the file (creating its folder), replacing the old file atomically.
bool save_swarm_jobs(const std::filesystem::path& file, const std::map<uint64_t, nlohmann::json>& jobs);

}  // namespace sivo::server
