#include "background/self_extension_ticks.h"

#include <chrono>

#include "background/person_activity.h"
#include "core/env.h"
#include "core/time.h"
#include "operator/door/run.h"
#include "operator/door/self_fix.h"
#include "self_extension/node_worker.h"
#include "server/app_state.h"
#include "server/blocking_work.h"

namespace sivo::background {

boost::asio::awaitable<void> run_self_extension_ticks(std::shared_ptr<server::AppState> state,
                                                      server::TaskScope& scope) {
  const Env& env = operator_::operator_env(*state);
  const std::chrono::seconds gap(env::clamped_int(env, "SIVO_SELF_EXTENSION_TICK_SECS", 600, 1, 86400));
  while (true) {
    const bool go_on = co_await scope.sleep(gap);
    if (!go_on) co_return;
    // Like the self-fix pass: not beside a foreground operator run, and only once the person has
    // been idle.
    if (operator_::selffix::foreground_operator_run_active(*state)) continue;
    if (within_background_grace(read_person_activity(*state), env, unix_seconds(state->auth.clock->system_now())))
      continue;
    auto tick = [&state, &env] { return self_extension::run_node_self_extension_tick(*state, env); };
    (void)co_await server::run_blocking_work(*state, tick);
  }
}

}  // namespace sivo::background
