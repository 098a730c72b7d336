#include "background/self_fix_ticks.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <nlohmann/json.hpp>

#include "background/person_activity.h"
#include "background/self_extension_ticks.h"
#include "core/env.h"
#include "core/log.h"
#include "core/time.h"
#include "operator/door/jobs.h"
#include "operator/door/run.h"
#include "operator/door/self_fix.h"
#include "self_extension/node_worker.h"
#include "server/blocking_work.h"

namespace sivo::background {
namespace {

// Neither tick runs beside an operator job, nor until the person has been idle for the grace.
bool ticks_may_run(server::AppState& state, const Env& env) {
  if (operator_::selffix::foreground_operator_run_active(operator_::operator_jobs(state))) return false;
  return !within_background_grace(read_person_activity(state), env, unix_seconds(state.auth.clock->system_now()));
}

}  // namespace

uint64_t self_fix_tick_every(const Env& env) {
  return static_cast<uint64_t>(env::clamped_int(env, "SIVO_SELF_FIX_TICK_EVERY", 10, 1, 240));
}

bool self_improvement_ticks_due(uint64_t cycle_count, uint64_t every) {
  return every != 0 && cycle_count != 0 && cycle_count % every == 0;
}

boost::asio::awaitable<void> run_self_improvement_ticks(std::shared_ptr<server::AppState> state) {
  const Env& env = operator_::operator_env(*state);
  if (operator_::selffix::is_self_fix_enabled(env) && ticks_may_run(*state, env)) {
    // A tick that fails with a fault made no attempt: the self-extension tick still gets its turn.
    auto tick = [&state, &env]() -> size_t {
      try {
        return operator_::selffix::run_self_fix_tick(*state, env).size();
      } catch (const std::exception&) {
        return 0;
      }
    };
    const size_t attempts = co_await server::run_blocking_work(*state, tick);
    if (attempts != 0) {
      std::fprintf(stdout, "[self_evolution] tick ran %zu self-fix attempt(s)\n", attempts);
      std::fflush(stdout);
    }
  }
  if (ticks_may_run(*state, env)) {
    auto tick = [&state, &env] { return self_extension::run_node_self_extension_tick(*state, env); };
    const nlohmann::json outcome = co_await server::run_blocking_work(*state, tick);
    if (const std::optional<std::string> line = self_extension_tick_line(outcome)) log::out(*line);
  }
}

}  // namespace sivo::background
