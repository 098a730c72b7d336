// The self-fix pass on its own schedule: every SIVO_SELF_FIX_TICK_SECS, while self-fix is on, no
// foreground operator run is active and the person has been idle for SIVO_BACKGROUND_GRACE_SECS,
// one tick on a blocking worker.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "server/task_runner.h"

namespace sivo::background {

boost::asio::awaitable<void> run_self_fix_ticks(std::shared_ptr<server::AppState> state, server::TaskScope& scope);

}  // namespace sivo::background
