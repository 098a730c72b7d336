#include "background/self_extension_ticks.h"

#include <fmt/format.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "background/person_activity.h"
#include "core/env.h"
#include "core/log.h"
#include "core/time.h"
#include "operator/door/jobs.h"
#include "operator/door/run.h"
#include "operator/door/self_fix.h"
#include "self_extension/node_worker.h"
#include "server/app_state.h"
#include "server/blocking_work.h"

namespace sivo::background {

std::optional<std::string> self_extension_tick_line(const nlohmann::json& outcome) {
  if (!outcome.is_object() || outcome.value("ran", false) != true) return std::nullopt;
  const nlohmann::json attempt = outcome.value("attempt", nlohmann::json::object());
  if (!attempt.is_object()) return std::nullopt;
  const std::string how = attempt.value("built", false) ? std::string("built") : attempt.value("reason", std::string());
  return fmt::format("[self_extension] tick: {} - {}", attempt.value("slug", std::string()), how);
}

boost::asio::awaitable<void> run_self_extension_ticks(std::shared_ptr<server::AppState> state,
                                                      server::TaskScope& scope) {
  const Env& env = operator_::operator_env(*state);
  const std::chrono::seconds gap(env::clamped_int(env, "SIVO_SELF_EXTENSION_TICK_SECS", 600, 1, 86400));
  while (true) {
    const bool go_on = co_await scope.sleep(gap);
    if (!go_on) co_return;
    // Like the self-fix pass: not beside a foreground operator run, and only once the person has
    // been idle.
    if (operator_::selffix::foreground_operator_run_active(operator_::operator_jobs(*state))) continue;
    if (within_background_grace(read_person_activity(*state), env, unix_seconds(state->auth.clock->system_now())))
      continue;
    auto tick = [&state, &env] { return self_extension::run_node_self_extension_tick(*state, env); };
    const nlohmann::json outcome = co_await server::run_blocking_work(*state, tick);
    if (const std::optional<std::string> line = self_extension_tick_line(outcome)) log::out(*line);
  }
}

}  // namespace sivo::background
