// The peer sync loop: every paired peer of every account is pulled in turn, on a fixed rhythm
// (SIVO_MESH_SYNC_START_SECS after start, then every SIVO_MESH_SYNC_INTERVAL_SECS), each pull
// applying for the account that paired.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>

#include "core/env.h"
#include "server/task_runner.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::background {

struct MeshSyncTimes {
  std::chrono::seconds first{25};
  std::chrono::seconds period{45};
};
MeshSyncTimes mesh_sync_times(const Env& env);

// One pass over the paired peers; the number of changes applied.
boost::asio::awaitable<int64_t> run_mesh_sync_pass(std::shared_ptr<server::AppState> state);

boost::asio::awaitable<void> mesh_peer_sync_loop(std::shared_ptr<server::AppState> state,
                                                 server::TaskScope& scope);

}  // namespace sivo::background
