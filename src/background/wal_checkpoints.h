// The write-ahead-log checkpointer: commits never copy the log back themselves; this task does it
// with passive checkpoints on a connection of its own, woken when a commit leaves the log at the
// checkpoint size, so a commit pays for a checkpoint only when these fall so far behind (a slow
// disk) that the log reaches its ceiling (db::kWalCeilingFrames).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>

#include "db/database.h"
#include "server/task_runner.h"

namespace sivo::background {

// How long the checkpointer sleeps when no commit wakes it; a log left below the checkpoint size
// is copied back then.
inline constexpr std::chrono::seconds kWalCheckpointIdle{60};

// A log this long means commits outpace the passive checkpoints: the next one holds the writer.
inline constexpr int kWalHoldWriterFrames = 2 * db::kWalCheckpointFrames;

// Runs until cancelled; while it runs the database tells it of every commit. When it ends (or
// fails) commits checkpoint themselves again.
boost::asio::awaitable<void> run_wal_checkpoints(std::shared_ptr<server::AppState> state,
                                                 server::TaskScope& scope);

}  // namespace sivo::background
