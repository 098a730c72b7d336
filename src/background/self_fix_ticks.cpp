#include "background/self_fix_ticks.h"

#include <chrono>
#include <cstdio>

#include "background/person_activity.h"
#include "core/env.h"
#include "core/time.h"
#include "operator/door/jobs.h"
#include "operator/door/run.h"
#include "operator/door/self_fix.h"
#include "server/app_state.h"
#include "server/blocking_work.h"

namespace sivo::background {

boost::asio::awaitable<void> run_self_fix_ticks(std::shared_ptr<server::AppState> state, server::TaskScope& scope) {
  const Env& env = operator_::operator_env(*state);
  const std::chrono::seconds gap(env::clamped_int(env, "SIVO_SELF_FIX_TICK_SECS", 600, 1, 86400));
  while (true) {
    const bool go_on = co_await scope.sleep(gap);
    if (!go_on) co_return;
    if (!operator_::selffix::is_self_fix_enabled(env)) continue;
    if (operator_::selffix::foreground_operator_run_active(operator_::operator_jobs(*state))) continue;
    // The pass competes with the person for the machine: it waits until they have been idle.
    if (within_background_grace(read_person_activity(*state), env, unix_seconds(state->auth.clock->system_now())))
      continue;
    auto tick = [&state, &env] { return operator_::selffix::run_self_fix_tick(*state, env).size(); };
    const size_t attempts = co_await server::run_blocking_work(*state, tick);
    if (attempts != 0) {
      std::fprintf(stdout, "[self_evolution] tick ran %zu self-fix attempt(s)\n", attempts);
      std::fflush(stdout);
    }
  }
}

}  // namespace sivo::background
