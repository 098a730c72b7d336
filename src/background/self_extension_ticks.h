// The self-extension worker's own schedule: one tick every SIVO_SELF_EXTENSION_TICK_SECS on a
// blocking worker, for as long as the node runs, skipped beside a foreground operator run and
// until the person has been idle for SIVO_BACKGROUND_GRACE_SECS; a tick does nothing while the
// switch is off.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "server/task_runner.h"

namespace sivo::background {

boost::asio::awaitable<void> run_self_extension_ticks(std::shared_ptr<server::AppState> state,
                                                      server::TaskScope& scope);

}  // namespace sivo::background
