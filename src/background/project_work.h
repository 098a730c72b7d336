// What the node lends the long-horizon projects: the account's project services, the phase
// evaluator's judge (one short call on the main lane through the background scheduler), its
// completion notice, and the long-horizon tick with the daemon's record of it (the tick key's last
// run, the count of executed tasks). Blocking: call from blocking work.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>

#include "autonomy/projects.h"
#include "core/request_context.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::background {

autonomy::ProjectServices project_services(server::AppState& state, const RequestContext& ctx);

// The tick of the account's active project; `force` ticks whether or not it is due (the route),
// and starts the daemon first when it is off. The tick's result when one ran.
std::optional<nlohmann::json> tick_long_horizon(server::AppState& state, const RequestContext& ctx, bool force);

// The phase evaluator with the node's sandboxed checks, judge and notices.
void evaluate_project_phase(server::AppState& state, const RequestContext& ctx);

}  // namespace sivo::background
