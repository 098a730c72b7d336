// The stale operator-session reaper: every SIVO_REAPER_PERIOD_MS it interrupts this device's
// sessions that have been silent longer than the progress gap
// (SIVO_OPERATOR_SESSION_PROGRESS_GAP_SECS), frees the operator record a reaped run held, asks the
// run to stop, tells its panel and lets the next queued job start.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>

#include "core/env.h"
#include "server/task_runner.h"

namespace sivo::background {

// The gap in seconds: the variable trimmed as a whole number of at least 60, else 2100.
uint64_t progress_gap_secs(const Env& env);
// SIVO_REAPER_PERIOD_MS (60000, 50..3600000).
std::chrono::milliseconds reaper_period(const Env& env);

// One pass; the number of sessions reaped.
boost::asio::awaitable<size_t> reap_stale_sessions_once(std::shared_ptr<server::AppState> state);

// The task body: a pass every period (the first one period after the start), until the node stops.
boost::asio::awaitable<void> reap_stale_local_operator_sessions(std::shared_ptr<server::AppState> state,
                                                                server::TaskScope& scope);

}  // namespace sivo::background
