// The node's music-video production runs, one chain per media job: the run that is rendering and
// the successor it scheduled (a batch continuation after 0.35 s, an autonomous revision after 1 s)
// are registered under the job id before the current run ends, so a route that asks whether the
// job is live never sees the gap between two runs as an interrupted job and never starts a second
// chain. A chain shares one cancel token; the node's stop cancels every chain (its waits end and
// its child processes are killed) and waits a bounded time for the runs to end.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/request_context.h"
#include "media/music/run/run_context.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::media::music {

class MusicRunRegistry {
 public:
  // Registers one more member of the job's chain; the chain's cancel token, or none when the
  // registry is stopping. `new_chain` refuses (none) when the job already has a live chain.
  std::shared_ptr<CancelToken> enter(const std::string& job_id, int64_t account_id, bool new_chain);
  // A member of the chain ended; the chain goes when its last member ends (then true).
  bool leave(const std::string& job_id);
  bool is_live(const std::string& job_id) const;
  // The account whose chain the job is, when live.
  std::optional<int64_t> account_of(const std::string& job_id) const;
  size_t live_count() const;
  // Cancels every chain and refuses new ones; waits up to `bound` for them to end. The number of
  // chains still live then.
  size_t stop(std::chrono::milliseconds bound);

 private:
  struct Chain {
    int64_t account_id = 0;
    std::shared_ptr<CancelToken> cancel;
    uint32_t members = 0;
  };
  mutable std::mutex mutex_;
  std::condition_variable ended_;
  std::map<std::string, Chain> chains_;
  bool stopping_ = false;
};

// The node's registry, made on first use.
MusicRunRegistry& music_run_registry(server::AppState& state);

// Starts a production run of the job as a detached task on `executor` (the route's executor).
// False when the job already has a live chain, the start names no account (0) or the node is
// stopping: nothing was started.
bool start_music_video_run(server::AppState& state, boost::asio::any_io_executor executor, RunStart start);

// Schedules the next run of this chain `delay` after now, with the same account and job, the
// given request and plan; registered before the current run ends. False when the node is
// stopping (the chain then ends with the current run).
boost::asio::awaitable<bool> schedule_successor(RunContext& ctx, std::chrono::milliseconds delay,
                                                nlohmann::json request, nlohmann::json plan);

// Whether a run of the job is rendering or scheduled: routes ask before probing the render lock.
bool music_run_is_live(server::AppState& state, const std::string& job_id);

// The node's stop: cancels every chain and waits up to `bound`; the chains still live then.
size_t cancel_music_runs_for_stop(server::AppState& state, std::chrono::milliseconds bound);

}  // namespace sivo::media::music
