// The self-improvement ticks of the autonomy daemon: every SIVO_SELF_FIX_TICK_EVERY running
// cycles, one self-fix tick (while self-fix is on) and then one self-extension tick (a tick does
// nothing while its switch is off), each on a blocking worker and each skipped while an operator
// job runs or the person was active within SIVO_BACKGROUND_GRACE_SECS.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>

#include "core/env.h"
#include "server/app_state.h"

namespace sivo::background {

// SIVO_SELF_FIX_TICK_EVERY: 10 when unset or not a number, held to 1..240.
uint64_t self_fix_tick_every(const Env& env);

// Whether the running cycle `cycle_count` (counted from 1) gives the ticks their turn.
bool self_improvement_ticks_due(uint64_t cycle_count, uint64_t every);

// The self-fix tick, then the self-extension tick, each with its gates read afresh.
boost::asio::awaitable<void> run_self_improvement_ticks(std::shared_ptr<server::AppState> state);

}  // namespace sivo::background
