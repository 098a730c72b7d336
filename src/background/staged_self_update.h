// The staged self-update pass: every SIVO_SELF_UPDATE_CHECK_SECS the newest build staged beside the
// program (its "updates" folder, then the owner's `self_update_watch_dirs`) is weighed, and one
// that may go in now is installed through the signed install; the node then stops in order so
// the launcher starts the new build. Off unless the owner's `self_update_enabled` is on.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "server/task_runner.h"

namespace sivo::background {

boost::asio::awaitable<void> run_staged_update_install(std::shared_ptr<server::AppState> state,
                                                       server::TaskScope& scope);

}  // namespace sivo::background
