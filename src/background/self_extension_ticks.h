// The self-extension worker's own schedule: one tick every SIVO_SELF_EXTENSION_TICK_SECS on a
// blocking worker, for as long as the node runs, skipped beside a foreground operator run and
// until the person has been idle for SIVO_BACKGROUND_GRACE_SECS; a tick does nothing while the
// switch is off. A tick that worked a task says which and how it went.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "server/task_runner.h"

namespace sivo::background {

// The line of a tick that worked a task: "[self_extension] tick: {slug} - {built, or the reason
// it was not}"; none for a tick that worked none.
std::optional<std::string> self_extension_tick_line(const nlohmann::json& outcome);

boost::asio::awaitable<void> run_self_extension_ticks(std::shared_ptr<server::AppState> state,
                                                      server::TaskScope& scope);

}  // namespace sivo::background
