// The operator call's local-lane services over the application state: the state's HTTP client,
// database and operator lane port, the operator state's activity, the lanes' window cache, the
// machine's GPU memory and the operator agent's context settings. What the operator model call's
// local route runs with when a route or task builds it from the state.
#pragma once

#include "core/env.h"
#include "core/request_context.h"
#include "core/time.h"
#include "operator/model/operator_lane_services.h"
#include "providers/call_scope.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::operator_ {

// `state`, `env` and `clock` must outlive the services; `clock` must be the one the state's HTTP
// client uses.
OperatorLaneServices operator_lane_services(server::AppState& state, const Env& env, Clock& clock,
                                            const RequestContext* request = nullptr,
                                            providers::ProviderCallScope scope = {});

}  // namespace sivo::operator_
